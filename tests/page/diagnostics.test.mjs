// The diagnostic panel against the real stand-in, reached by the browser at
// the backend address built into the page: the page's own cross-origin read
// of /client-logs, with its preflight, and what it shows of the answer.
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { SERVER_URL, expectCount, expectText, it, pageSuite, shot, until, withPage } from "./support/harness.mjs";
import { PILOT, dashboardAnswers } from "./support/fixtures.mjs";

const env = pageSuite({ before, after }, { backend: true });
const standin = () => env.backend.standin;

const EVENTS = [
  ["transcript", "rgb(226, 232, 240)"],
  ["hallucination_filtered", "rgb(245, 158, 11)"],
  ["copilot_response", "rgb(167, 139, 250)"],
  ["tool_call", "rgb(59, 130, 246)"],
  ["api_error", "rgb(252, 165, 165)"],
  ["vad_empty", "rgb(100, 116, 139)"],
  ["azure_tts", "rgb(34, 197, 94)"],
  ["api_request", "rgb(148, 163, 184)"],
];

async function record(n, event = EVENTS[n % EVENTS.length][0]) {
  await standin().post("/api/client-log", { event, text: `texte ${n}`, ts: "2024-05-01T12:34:56+00:00" });
}

function withDiagnostics(options, body) {
  return withPage(env, options, async (session) => {
    const { page } = session;
    await page.locator(".sidebar-item").nth(3).click();
    await page.getByText("Afficher les logs client").click();
    await body(session);
  });
}

const list = (page) => page.locator(".diag-list");
const records = (page) => list(page).locator(":scope > div");
const refresh = (page) => page.getByRole("button", { name: /Rafraîchir|…/ });
const EMPTY = "Aucun log — démarre l'écoute et parle.";

describe("diagnostic panel", () => {
  it("reads the 60 newest records across origins with the token, newest first, with time and colours", async () => {
    for (let n = 1; n <= 65; n++) await record(n);
    await withDiagnostics({ answers: dashboardAnswers() }, async ({ page }) => {
      await expectCount(records(page), 60);
      const rows = await records(page).evaluateAll((els) =>
        els.map((el) => [...el.querySelectorAll("span")].map((s) => [s.textContent, getComputedStyle(s).color])),
      );
      const stored = await (await fetch(`${standin().base}/api/client-logs`, { headers: { Authorization: "Bearer standin-token" } })).json();
      assert.equal(rows[0][2][0], "texte 65");
      assert.equal(rows[59][2][0], "texte 6");
      for (const [i, row] of rows.entries()) {
        const n = 65 - i;
        assert.equal(row[0][0], stored[n - 1].server_ts.slice(11, 19));
        assert.match(row[0][0], /^\d\d:\d\d:\d\d$/);
        assert.deepEqual(row[1], EVENTS[n % EVENTS.length]);
      }
      await page.locator(".settings-body").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await shot(page, "diagnostics");

      // The web view asked first whether the page's origin may send the token.
      const origin = new URL(env.pageUrl).origin;
      const seen = (await standin().requests()).filter((r) => r.path === "/api/client-logs");
      const preflight = seen.find((r) => r.method === "OPTIONS");
      assert.ok(preflight, "a preflight");
      assert.equal(preflight.headers.Origin, origin);
      assert.equal(preflight.headers["Access-Control-Request-Method"], "GET");
      assert.match(preflight.headers["Access-Control-Request-Headers"], /authorization/);
      const read = seen.find((r) => r.method === "GET");
      assert.equal(read.headers.Origin, origin);
      assert.equal(read.authorized, true);
      assert.equal(new URL(SERVER_URL).pathname + "/client-logs", read.path);
    });
  });

  it("keeps what it shows on every failure, and reads again on each showing and refresh", async () => {
    await withDiagnostics(
      { answers: dashboardAnswers(), allowErrors: [/status of (500|401)/] },
      async ({ page }) => {
        await expectText(list(page), EMPTY);
        await record(1, "transcript");
        await record(2, "tool_call");
        await refresh(page).click();
        await expectCount(records(page), 2);
        const reads = async () => (await standin().requests()).filter((r) => r.method === "GET").length;
        const shown = async () => records(page).locator("span:last-child").allTextContents();

        for (const failure of [
          { status: 500, body: "panne" },
          { status: 200, body: "pas du json", content_type: "text/plain" },
          { status: 200, body: '{"records": []}' },
          { status: 200, body: "[" },
        ]) {
          const before = await reads();
          await standin().script({ path: "/api/client-logs", ...failure });
          await refresh(page).click();
          await until(async () => (await reads()) === before + 1, `the read of ${failure.body}`);
          await expectText(refresh(page), "\u21BA Rafraîchir");
          assert.deepEqual(await shown(), ["texte 2", "texte 1"], `after ${failure.body}`);
        }

        // While a read runs the button is off; the list stays.
        await standin().script({ path: "/api/client-logs", status: 200, body: "[]", delay_ms: 30000 });
        await refresh(page).click();
        await expectText(refresh(page), "\u2026");
        assert.equal(await refresh(page).isDisabled(), true);
        assert.deepEqual(await shown(), ["texte 2", "texte 1"]);
        await standin().reset(); // ends the wait at once: the empty answer comes
        await expectText(list(page), EMPTY);

        // Hidden, then shown again: a fresh read.
        await record(3);
        await page.getByText("Masquer les logs").click();
        await expectCount(list(page), 0);
        await page.getByText("Afficher les logs client").click();
        await expectCount(records(page), 1);
      },
    );
  });

  it("a token the backend refuses leaves the list empty", async () => {
    await record(1);
    await withDiagnostics(
      { answers: dashboardAnswers({}, { ...PILOT, api_token: "jeton-inconnu" }), allowErrors: [/status of 401/] },
      async ({ page }) => {
        await until(async () => (await standin().requests()).some((r) => r.method === "GET" && r.authorized === false), "the refused read");
        await expectText(list(page), EMPTY);
      },
    );
  });
});
