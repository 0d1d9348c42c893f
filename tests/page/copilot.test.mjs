// The copilot tab: the live log, speech and audio of the replies, the listen
// button, and listening that follows the game only while the tab is shown.
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { expectCount, expectText, it, pageSuite, settle, shot, until, withPage } from "./support/harness.mjs";
import { dashboardAnswers, tinyWav } from "./support/fixtures.mjs";

const env = pageSuite({ before, after });

const rows = (page) => page.locator(".log-entry");
const button = (page) => page.locator(".listen-btn");
const strip = (page) => page.locator(".dash-wrap > div").first();
const AMBER = "\u26A0 Lance Star Citizen pour activer l'écoute automatique";

async function openTab(page, n) {
  await page.locator(".sidebar-item").nth(n).click();
}

// The log's rows as [icon, classes, text, colour].
function readLog(page) {
  return rows(page).evaluateAll((els) =>
    els.map((el) => {
      const [icon, text] = el.querySelectorAll("span");
      return [icon.textContent, text.className, text.textContent, getComputedStyle(text).color];
    }),
  );
}

describe("activity log", () => {
  it("shows each kind with its icon and colour; other kinds and odd payloads fall back or are dropped", async () => {
    await withPage(env, { answers: dashboardAnswers() }, async ({ page, bridge }) => {
      await expectText(page.locator(".log-section"), "Aucune activité pour l'instant.");
      const payloads = [
        { kind: "status", text: "Écoute démarrée" },
        { kind: "transcript", text: "bouclier avant" },
        { kind: "action", text: "set_shields_front" },
        { kind: "copilot", text: "Boucliers à l'avant." },
        { kind: "error", text: "Aucun micro détecté" },
        { kind: "radio", text: "genre inconnu" },
        { kind: "hub", text: "un genre qui est aussi une classe" },
        { kind: 5, text: "genre numérique" },
        { kind: "status", text: 42 },
        { kind: "status", text: { a: 1 } },
        null,
        7,
        "texte seul",
        [1, 2],
      ];
      for (const p of payloads) await bridge.emit("oxel_log", p);
      await expectCount(rows(page), 10);
      const dim = "rgb(148, 163, 184)";
      assert.deepEqual(await readLog(page), [
        ["\u25CC", "log-text status", "Écoute démarrée", dim],
        ["\u{1F5E3}", "log-text transcript", "bouclier avant", "rgb(226, 232, 240)"],
        ["\u26A1", "log-text action", "set_shields_front", "rgb(59, 130, 246)"],
        ["\u{1F916}", "log-text copilot", "Boucliers à l'avant.", "rgb(167, 139, 250)"],
        ["\u26A0", "log-text error", "Aucun micro détecté", "rgb(252, 165, 165)"],
        ["\u00B7", "log-text", "genre inconnu", dim],
        ["\u00B7", "log-text", "un genre qui est aussi une classe", dim],
        ["\u00B7", "log-text", "genre numérique", dim],
        ["\u25CC", "log-text status", "42", dim],
        ["\u25CC", "log-text status", '{"a":1}', dim],
      ]);
      const action = page.locator(".log-text.action");
      assert.match(await action.evaluate((el) => getComputedStyle(el).fontFamily), /Space Mono/);
      await shot(page, "copilot-log");
    });
  });

  it("keeps the 100 newest of a thousand lines, scrolled to the newest; a failed press adds past the limit", async () => {
    const answers = dashboardAnswers({ start_listening: { error: "Aucun micro détecté" } });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await until(() => bridge.listeners("oxel_log"), "the log's listener");
      await page.evaluate(() => {
        for (let i = 1; i <= 1000; i++) window.__fake.emit("oxel_log", { kind: "transcript", text: `ligne ${i}` });
      });
      await expectText(rows(page).last(), /ligne 1000$/);
      await expectCount(rows(page), 100);
      assert.equal(await rows(page).first().textContent(), "\u{1F5E3}ligne 901");
      const log = page.locator(".log-section");
      await until(
        () => log.evaluate((el) => el.scrollHeight > el.clientHeight && el.scrollTop + el.clientHeight >= el.scrollHeight - 2),
        "the log scrolled to its bottom",
      );

      await button(page).click();
      await expectCount(rows(page), 101);
      assert.equal(await rows(page).last().textContent(), "\u26A0Aucun micro détecté");
      await bridge.emit("oxel_log", { kind: "status", text: "suivante" });
      await expectText(rows(page).last(), "\u25CCsuivante");
      await expectCount(rows(page), 100);
      assert.equal(await rows(page).first().textContent(), "\u{1F5E3}ligne 903");
    });
  });

  it("hands oxel_speak texts to speak; a refusal goes to the console only", async () => {
    const answers = dashboardAnswers({ speak: { sequence: [{ value: null }, { error: "espeak introuvable" }] } });
    await withPage(env, { answers }, async ({ page, bridge, warnings }) => {
      await bridge.emit("oxel_speak", "Boucliers à l'avant.");
      assert.deepEqual(await bridge.waitForCall("speak"), { text: "Boucliers à l'avant." });
      for (const odd of [null, 5, { text: "x" }]) await bridge.emit("oxel_speak", odd);
      await bridge.emit("oxel_speak", "Deuxième");
      await bridge.waitForCall("speak", 2);
      await until(() => warnings.some((w) => w.includes("espeak introuvable")), "the refusal in the console");
      assert.deepEqual(await bridge.calls("speak"), [{ text: "Boucliers à l'avant." }, { text: "Deuxième" }]);
      assert.equal(await rows(page).count(), 0);
    });
  });
});

describe("audio", () => {
  it("decodes a WAV clip from base64 and starts it at once; clips overlap; what is not audio is dropped", async () => {
    await withPage(env, { answers: dashboardAnswers() }, async ({ page, bridge }) => {
      const audio = () => page.evaluate(() => ({ ...window.__audio, started: window.__audio.started.length }));
      await bridge.emit("oxel_audio", tinyWav(400));
      await until(async () => (await audio()).started === 1, "the clip started");
      const first = await page.evaluate(() => window.__audio.started[0]);
      assert.ok(Math.abs(first.duration - 0.05) < 0.002, `the whole clip, 400 samples at 8 kHz (${first.duration} s)`);

      // A second clip plays over the first, on the same context.
      await page.evaluate((b64) => {
        window.__fake.emit("oxel_audio", b64);
        window.__fake.emit("oxel_audio", b64);
      }, tinyWav(8000));
      await until(async () => (await audio()).started === 3, "both clips started");

      // Not base64, base64 of something else, and no text at all.
      for (const odd of ["@@ pas du base64 @@", Buffer.from("pas de l'audio du tout").toString("base64"), null, 12]) {
        await bridge.emit("oxel_audio", odd);
      }
      await until(async () => (await audio()).refused === 1, "the non-audio bytes refused by the decoder");
      const seen = await audio();
      assert.equal(seen.contexts, 1);
      assert.equal(seen.decoded, 3);
      assert.equal(seen.started, 3);
      assert.equal(await rows(page).count(), 0, "nothing is shown of a dropped clip");

      // A new showing of the tab makes its own context.
      await openTab(page, 1);
      await openTab(page, 0);
      await bridge.emit("oxel_audio", tinyWav(400));
      await until(async () => (await audio()).started === 4, "the clip on the new showing");
      assert.equal((await audio()).contexts, 2);
    });
  });
});

describe("listening", () => {
  it("follows sc_status while the tab is shown, and not while another tab is", async () => {
    const answers = dashboardAnswers({ sc_running: { value: true }, start_listening: { hold: true } });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      // The game already runs at mount: shown, but listening is not started.
      await expectText(strip(page), "Star Citizen détecté");
      assert.equal(await strip(page).evaluate((el) => getComputedStyle(el).color), "rgb(34, 197, 94)");
      assert.deepEqual(await bridge.calls("start_listening"), []);
      assert.equal(await page.getByText(AMBER).count(), 0);

      await bridge.emit("sc_status", false);
      await expectText(strip(page), "Star Citizen non détecté");
      await page.getByText(AMBER).waitFor();
      assert.deepEqual(await bridge.calls("stop_listening"), [], "not listening: nothing to stop");

      await bridge.emit("sc_status", true);
      await bridge.waitForCall("start_listening");
      // Until it resolves the mirror stays false: a second report starts again.
      await bridge.emit("sc_status", true);
      await bridge.waitForCall("start_listening", 2);
      await bridge.release("start_listening");
      await bridge.release("start_listening");
      await expectText(page.locator(".listen-label"), "En écoute...");
      assert.equal(await button(page).getAttribute("class"), "listen-btn active");
      assert.equal(await button(page).getAttribute("title"), "Arrêter l'écoute");
      assert.equal(await button(page).textContent(), "\u23F9");
      assert.equal(await page.locator(".listen-label").getAttribute("class"), "listen-label active");
      assert.match(await button(page).evaluate((el) => getComputedStyle(el).animationName), /pulse/);
      await bridge.emit("sc_status", false);
      await expectText(strip(page), "Star Citizen non détecté");
      await bridge.waitForCall("stop_listening");
      await expectText(page.locator(".listen-label"), "Cliquer pour écouter");
      await page.getByText(AMBER).waitFor();

      await bridge.emit("sc_status", true);
      await bridge.waitForCall("start_listening", 3);
      await bridge.release("start_listening");
      await expectText(page.locator(".listen-label"), "En écoute...");
      await shot(page, "copilot-listening");
      await bridge.emit("sc_status", true);

      // Another tab: nobody listens to the game, so nothing starts or stops.
      await openTab(page, 2);
      await expectCount(page.locator(".dash-wrap"), 0);
      for (const event of ["sc_status", "oxel_log", "oxel_speak", "oxel_audio"]) {
        assert.equal(await bridge.listeners(event), 0, `${event} listener removed`);
      }
      assert.equal(await bridge.emit("sc_status", false, { whenNone: true }), 0);
      await settle(page);
      assert.equal((await bridge.calls("stop_listening")).length, 1);
      assert.equal((await bridge.calls("start_listening")).length, 3);

      // Back on the tab: the flags are asked again; payloads that are no bool are ignored.
      await openTab(page, 0);
      await bridge.waitForCall("is_listening", 2);
      await bridge.waitForCall("sc_running", 2);
      await expectText(strip(page), "Star Citizen détecté");
      for (const odd of [null, 1, "true", [true]]) await bridge.emit("sc_status", odd);
      await settle(page);
      await expectText(strip(page), "Star Citizen détecté");
      assert.equal((await bridge.calls("start_listening")).length, 3);
    });
  });

  it("automatic starts and stops that fail go to the console only", async () => {
    const answers = dashboardAnswers({ start_listening: { error: "Modèle absent" } });
    await withPage(env, { answers }, async ({ page, bridge, warnings }) => {
      await bridge.emit("sc_status", true);
      await until(() => warnings.some((w) => w.includes("Modèle absent")), "the refusal in the console");
      assert.equal(await rows(page).count(), 0);
      assert.equal(await button(page).getAttribute("class"), "listen-btn");
    });
  });

  it("the listen button starts and stops; a refused press becomes an error line", async () => {
    const answers = dashboardAnswers({
      is_listening: { value: true },
      stop_listening: { sequence: [{ error: { code: "busy" } }, { value: null }] },
    });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await expectText(page.locator(".listen-label"), "En écoute...");
      await button(page).click();
      await expectText(rows(page).last(), '\u26A0{"code":"busy"}');
      assert.equal(await button(page).getAttribute("class"), "listen-btn active", "unchanged by the refusal");
      await button(page).click();
      await expectText(page.locator(".listen-label"), "Cliquer pour écouter");
      assert.equal(await button(page).getAttribute("title"), "Démarrer l'écoute");
      assert.equal(await button(page).textContent(), "\u{1F399}");
      await button(page).click();
      await expectText(page.locator(".listen-label"), "En écoute...");
      assert.deepEqual(await bridge.commands().then((c) => c.filter((x) => x.endsWith("_listening"))), [
        "is_listening",
        "stop_listening",
        "stop_listening",
        "start_listening",
      ]);
      await shot(page, "copilot");
    });
  });

  it("refused flag reads leave both flags false", async () => {
    const answers = dashboardAnswers({ is_listening: { error: "x" }, sc_running: { error: "tasklist" } });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await bridge.waitForCall("sc_running");
      await expectText(strip(page), "Star Citizen non détecté");
      await expectText(page.locator(".listen-label"), "Cliquer pour écouter");
      await page.getByText(AMBER).waitFor();
    });
  });
});
