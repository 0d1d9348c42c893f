// Texts from outside the page (the backend's errors, answers and records,
// device names, versions, names typed by the pilot) at lengths a pilot's
// machine gives: every box keeps them inside, sideways and downwards, nothing
// scrolls sideways, a long column scrolls to its end, the controls stay on
// screen, and the microphone select is drawn in the theme's colours.
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { SHOTS_DIR, VIEWPORT, expectCount, expectText, it, pageSuite, shot, withPage } from "./support/harness.mjs";
import { PILOT, dashboardAnswers } from "./support/fixtures.mjs";

// The stand-in holds the diagnostic records the page reads.
const env = pageSuite({ before, after }, { backend: true });

const WORD = "Ab".repeat(150); // 300 characters, no break
const HEADSET = "Wireless Gaming Headset Pro X Mono Analog Input"; // 46
const LONG_DEVICE = "alsa_input.usb-Manufacturer_Wireless_Gaming_Headset_Pro_X-00"; // 60
// A market answer of 40 lines: far taller than the tab.
const ROUTES = Array.from({ length: 40 }, (_, i) =>
  `Route ${String(i + 1).padStart(2, "0")} : Laranite, Hurston -> ArcCorp, +${String(12000 + i * 37).padStart(6, "0")} aUEC`,
).join("\n");
// Sentences that wrap over lines, with a word that cannot break.
const PROSE = `${"Le serveur a répondu par une erreur inattendue pendant le traitement. ".repeat(12)}${WORD}`;

// Runs in the page: what of `boxes` (selectors) leaves the window at a side
// (or at the bottom, for what is fixed there) or its parent, or is drawn past
// its own border (sideways or downwards), and which element scrolls sideways.
// The page may grow downwards, and a box that scrolls may hold more than it shows.
function layoutFaults(boxes) {
  const faults = [];
  const r = (el) => el.getBoundingClientRect();
  const scrolls = (overflow) => ["auto", "scroll"].includes(overflow);
  // A box that clips its content on purpose (a select, a line cut with an
  // ellipsis) keeps it inside.
  const keeps = (overflow) => scrolls(overflow) || ["hidden", "clip"].includes(overflow);
  // The bottom of the lowest text line or box inside `el`, leaving out what a
  // box inside it scrolls or clips, and what is fixed to the window.
  const contentBottom = (el) => {
    let bottom = -Infinity;
    for (const child of el.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        const range = document.createRange();
        range.selectNodeContents(child);
        for (const line of range.getClientRects()) bottom = Math.max(bottom, line.bottom);
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        const inner = getComputedStyle(child);
        if (inner.position === "fixed") continue;
        const b = r(child);
        if (b.width > 0 || b.height > 0) bottom = Math.max(bottom, b.bottom);
        if (!keeps(inner.overflowY)) bottom = Math.max(bottom, contentBottom(child));
      }
    }
    return bottom;
  };
  for (const selector of boxes) {
    const els = [...document.querySelectorAll(selector)];
    if (els.length === 0) faults.push(`${selector}: not found`);
    for (const el of els) {
      const box = r(el);
      const style = getComputedStyle(el);
      const fixed = style.position === "fixed";
      if (box.left < -0.5 || box.right > innerWidth + 0.5 || (fixed && box.bottom > innerHeight + 0.5))
        faults.push(`${selector} leaves the window: ${Math.round(box.left)}..${Math.round(box.right)} x ..${Math.round(box.bottom)}`);
      const parent = el.parentElement;
      const outer = r(parent);
      if (box.right > outer.right + 0.5) faults.push(`${selector} ends ${Math.round(box.right - outer.right)} px past its parent`);
      if (!keeps(getComputedStyle(parent).overflowY) && box.bottom > outer.bottom + 0.5)
        faults.push(`${selector} ends ${Math.round(box.bottom - outer.bottom)} px below its parent`);
      if (!keeps(style.overflowX) && el.scrollWidth > el.clientWidth + 1) faults.push(`${selector} overflows itself: ${el.scrollWidth} > ${el.clientWidth}`);
      // Downwards, by where its content is drawn: a slider's thumb may stand
      // out of its track, text may not leave its box.
      const floor = box.bottom - parseFloat(style.borderBottomWidth);
      const drawn = contentBottom(el);
      if (!keeps(style.overflowY) && drawn > floor + 1)
        faults.push(`${selector} overflows itself downwards: its content ends ${Math.round(drawn - floor)} px below it`);
    }
  }
  if (document.scrollingElement.scrollWidth > innerWidth) faults.push(`the page scrolls sideways: ${document.scrollingElement.scrollWidth}`);
  for (const el of document.querySelectorAll("*")) {
    if (scrolls(getComputedStyle(el).overflowX) && el.scrollWidth > el.clientWidth + 1)
      faults.push(`.${el.className} scrolls sideways: ${el.scrollWidth} > ${el.clientWidth}`);
  }
  return faults;
}

async function expectInside(page, boxes) {
  assert.deepEqual(await page.evaluate(layoutFaults, boxes), []);
}

// Scrolled to its end, the column `scroller` shows the whole of its last box
// `last` (its bottom border within the column's view and the window).
async function expectScrollsToEnd(page, scroller, last) {
  const seen = await page.evaluate(([s, l]) => {
    const column = document.querySelector(s);
    column.scrollTop = column.scrollHeight;
    const view = column.getBoundingClientRect();
    const box = [...document.querySelectorAll(l)].at(-1).getBoundingClientRect();
    return { scrolled: column.scrollTop, viewBottom: view.bottom, boxTop: box.top, boxBottom: box.bottom };
  }, [scroller, last]);
  assert.ok(seen.scrolled > 0, `${scroller} scrolls: ${JSON.stringify(seen)}`);
  assert.ok(seen.boxBottom <= Math.min(seen.viewBottom, VIEWPORT.height) + 0.5, `the end of ${last} is in view: ${JSON.stringify(seen)}`);
}

const KINDS = ["transcript", "action", "copilot", "error", "status"];
// More than the log shows at once: each kind with a word that cannot break,
// then with several lines of prose.
const LOG = [
  ...KINDS.map((kind) => ({ kind, text: `${kind} ${WORD}` })),
  ...Array.from({ length: 20 }, (_, i) => ({ kind: KINDS[i % KINDS.length], text: `${i} ${PROSE}` })),
];

const openTab = (page, n) => page.locator(".sidebar-item").nth(n).click();

// Asks the first ready-made question and waits for `shown`, the answer's box.
async function askTrading(page, shown) {
  await openTab(page, 1);
  await page.locator(".trading-chip").first().click();
  await page.locator(shown).waitFor();
}

async function saveBothNames(page) {
  await openTab(page, 3);
  for (const button of [0, 1]) await page.locator(".settings-save-btn").nth(button).click();
  await expectCount(page.locator(".settings-err"), 2);
}

const CASES = [
  {
    name: "login error",
    answers: { get_auth: { value: null }, login: { error: WORD } },
    boxes: [".card", ".error-box"],
    async show(page) {
      await page.locator("input[type=email]").fill(PILOT.email);
      await page.locator("input[type=password]").fill("x");
      await page.locator("button[type=submit]").click();
      await expectText(page.locator(".error-box"), WORD);
    },
  },
  {
    name: "naming hint",
    answers: { get_auth: { value: { ...PILOT, ai_name: "" } } },
    boxes: [".card", ".naming-hint"],
    async show(page) {
      await page.locator(".naming-input").fill("W".repeat(40));
      await expectText(page.locator(".naming-hint b, .naming-hint strong"), "W".repeat(32));
    },
  },
  {
    name: "copilot log",
    answers: {},
    boxes: [".log-section", ".log-entry", ".log-text"],
    scrolls: [".log-section", ".log-entry"],
    async show(page, bridge) {
      for (const entry of LOG) await bridge.emit("oxel_log", entry);
      await expectText(page.locator(".log-entry").last().locator(".log-text"), LOG.at(-1).text);
    },
  },
  {
    name: "trading answer",
    answers: { trading_query: { value: `Route : ${WORD}\n${WORD}` } },
    boxes: [".trading-wrap", ".trading-result"],
    show: (page) => askTrading(page, ".trading-result.has-data"),
  },
  {
    name: "long trading answer",
    answers: { trading_query: { value: `${ROUTES}\n${PROSE}` } },
    boxes: [".trading-wrap", ".trading-wrap > *", ".trading-result"],
    scrolls: [".trading-wrap", ".trading-result"],
    show: (page) => askTrading(page, ".trading-result.has-data"),
  },
  {
    name: "trading error",
    answers: { trading_query: { error: `${PROSE}\n${PROSE}\n${PROSE}` } },
    boxes: [".trading-wrap", ".trading-wrap > *", ".error-box"],
    scrolls: [".trading-wrap", ".error-box"],
    show: (page) => askTrading(page, ".trading-wrap .error-box"),
  },
  {
    name: "name errors and version",
    answers: { set_pilot_name: { error: WORD }, set_ai_name: { error: `${PROSE}\n${PROSE}` }, app_version: { value: "9".repeat(300) } },
    boxes: [".settings-body", ".settings-section", ".settings-row", ".settings-row-control", ".settings-err", ".settings-body > :last-child"],
    scrolls: [".settings-body", ".settings-section"],
    show: saveBothNames,
  },
  {
    name: "diagnostic records",
    answers: {},
    boxes: [".settings-section", ".diag-list", ".diag-list > div", ".diag-list span"],
    scrolls: [".settings-body", ".settings-section"],
    async show(page) {
      const events = ["copilot_response", WORD, "api_error", `${"x".repeat(40)} ${"y".repeat(40)}`];
      for (const [i, event] of events.entries()) {
        for (const text of [WORD, PROSE, `${i}\n${PROSE}`])
          await env.backend.standin.post("/api/client-log", { event, text, ts: "2024-05-01T12:34:56+00:00" });
      }
      await openTab(page, 3);
      await page.getByText("Afficher les logs client").click();
      await expectCount(page.locator(".diag-list > div"), 12);
      await page.locator(".diag-list").evaluate((el) => el.scrollIntoView({ block: "end" }));
    },
  },
  {
    name: "update banner",
    answers: {},
    boxes: [".update-banner", ".update-banner span", ".update-btn", ".update-dismiss"],
    async show(page, bridge) {
      await bridge.emit("update_available", "9".repeat(200));
      await page.locator(".update-banner").waitFor();
      // Both buttons can be reached: nothing lies over their middle.
      for (const button of [".update-btn", ".update-dismiss"]) {
        const reached = await page.locator(button).evaluate((el) => {
          const b = el.getBoundingClientRect();
          return el.contains(document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2));
        });
        assert.equal(reached, true, `${button} reachable`);
      }
      await page.locator(".update-dismiss").click();
      await expectCount(page.locator(".update-banner"), 0);
      await bridge.emit("update_available", "9".repeat(200));
      await page.locator(".update-banner").waitFor();
    },
  },
];

// The microphone row with a device list from a real machine.
const MIC_CASES = [
  { name: "headset", value: { devices: [HEADSET, "Micro USB"], current: null, default: HEADSET, output_default: HEADSET } },
  { name: "long-device", value: { devices: [LONG_DEVICE], current: null, default: LONG_DEVICE, output_default: `${LONG_DEVICE}.monitor` } },
];

// Relative luminance and contrast of two sRGB colours (WCAG 2).
function luminance([r, g, b]) {
  const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
const contrast = (a, b) => (Math.max(luminance(a), luminance(b)) + 0.05) / (Math.min(luminance(a), luminance(b)) + 0.05);

// The colours of a region of a screenshot, most frequent first (ImageMagick).
function colours(file, { x, y, width, height }) {
  const out = execFileSync("convert", [file, "-crop", `${Math.floor(width)}x${Math.floor(height)}+${Math.ceil(x)}+${Math.ceil(y)}`, "+repage", "-format", "%c", "histogram:info:-"], { encoding: "utf8" });
  return out
    .trim()
    .split("\n")
    .map((line) => {
      const [, count, r, g, b] = line.match(/^\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)/);
      return { count: Number(count), rgb: [Number(r), Number(g), Number(b)] };
    })
    .sort((a, b) => b.count - a.count);
}

describe("long texts from outside", () => {
  for (const c of CASES) {
    it(`${c.name}: stays inside its box both ways, nothing scrolls sideways`, async () => {
      await withPage(env, { answers: dashboardAnswers(c.answers) }, async ({ page, bridge }) => {
        await c.show(page, bridge);
        await shot(page, `long-${c.name.replace(/ /g, "-")}`);
        await expectInside(page, c.boxes);
        if (c.scrolls) {
          await expectScrollsToEnd(page, ...c.scrolls);
          await shot(page, `long-${c.name.replace(/ /g, "-")}-end`);
        }
      });
    });
  }
});

describe("microphone select", () => {
  for (const c of MIC_CASES) {
    it(`${c.name}: takes the free width beside its whole label, on the theme's colours`, async () => {
      await withPage(env, { answers: dashboardAnswers({ get_audio_devices: { value: c.value } }) }, async ({ page }) => {
        await page.locator(".sidebar-item").nth(3).click();
        const row = page.locator(".settings-row").filter({ has: page.locator("select") });
        await expectText(row.locator(".settings-hint"), `Défaut : ${c.value.default}`);
        await row.locator("select").evaluate((el) => el.scrollIntoView({ block: "center" }));
        await shot(page, `settings-mic-${c.name}`);
        const geometry = await row.evaluate((el) => {
          const box = (e) => e.getBoundingClientRect().toJSON();
          const select = el.querySelector("select");
          const style = getComputedStyle(select);
          const hint = el.querySelector(".settings-hint");
          return {
            row: box(el),
            label: box(el.querySelector(".settings-row-label")),
            hint: { ...box(hint), scrollWidth: hint.scrollWidth, clientWidth: hint.clientWidth },
            control: box(el.querySelector(".settings-row-control")),
            select: box(select),
            background: style.backgroundColor,
            color: style.color,
            appearance: style.appearance ?? style.webkitAppearance,
          };
        });
        const { row: r, label, hint, control, select } = geometry;
        assert.ok(label.right <= control.left + 0.5, `the label (to ${label.right}) ends before the control (from ${control.left})`);
        assert.ok(hint.right <= select.left + 0.5 && hint.scrollWidth <= hint.clientWidth + 1, `the hint is whole and uncovered: ${JSON.stringify(hint)}, select from ${select.left}`);
        assert.ok(Math.abs(select.left - control.left) <= 0.5 && Math.abs(select.right - control.right) <= 0.5, `the select fills its control: ${JSON.stringify({ select, control })}`);
        assert.ok(select.right <= r.right + 0.5, "inside its row");
        assert.equal(geometry.background, "rgb(18, 25, 41)");
        assert.equal(geometry.color, "rgb(226, 232, 240)");
        assert.equal(geometry.appearance, "none");
        await expectInside(page, [".settings-row", ".settings-row-control", ".settings-input", ".settings-hint"]);

        // What is drawn under the select's text, read from the screen.
        const file = path.join(SHOTS_DIR, `settings-mic-${c.name}.png`);
        const inner = { x: select.x + 2, y: select.y + 2, width: select.width - 4, height: select.height - 4 };
        const seen = colours(file, inner);
        const face = seen[0].rgb;
        const ink = seen.reduce((a, b) => (luminance(b.rgb) > luminance(a.rgb) ? b : a)).rgb;
        assert.ok(face.every((v, i) => Math.abs(v - [18, 25, 41][i]) <= 3), `the select's face is --bg3, seen rgb(${face})`);
        const ratio = contrast(face, ink);
        assert.ok(ratio >= 7, `text contrast ${ratio.toFixed(1)}:1 (face rgb(${face}), text rgb(${ink}))`);
        console.log(`select text contrast ${ratio.toFixed(1)}:1, face rgb(${face}), brightest text pixel rgb(${ink})`);
      });
    });
  }
});

describe("sliders", () => {
  it("show their whole track: filled in the accent up to the thumb, the rest visible on the page", async () => {
    await withPage(env, { answers: dashboardAnswers() }, async ({ page }) => {
      await page.locator(".sidebar-item").nth(3).click();
      const slider = page.locator(".settings-slider").first();
      await slider.waitFor();
      await shot(page, "settings-sliders");
      const { box, along } = await slider.evaluate((el) => ({
        box: el.getBoundingClientRect().toJSON(),
        along: (el.value - el.min) / (el.max - el.min),
      }));
      const file = path.join(SHOTS_DIR, "settings-sliders.png");
      const thumb = box.x + 8 + (box.width - 16) * along;
      const middle = box.y + box.height / 2 - 1;
      const strip = (from, to) => colours(file, { x: from, y: middle, width: to - from, height: 2 })[0].rgb;
      const background = [8, 12, 20];  // --bg
      const filled = strip(box.x + 2, thumb - 12);
      const rest = strip(thumb + 12, box.x + box.width - 2);
      assert.ok(filled.every((v, i) => Math.abs(v - [59, 130, 246][i]) <= 8), `filled part is --accent, seen rgb(${filled})`);
      assert.ok(contrast(rest, background) >= 3, `the unfilled track stands out from the page: rgb(${rest}), ${contrast(rest, background).toFixed(1)}:1`);
    });
  });
});
