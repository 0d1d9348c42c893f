// What the page does with a bridge that is missing or misbehaves, with events
// whose payloads are not what they should be, and with answers of the wrong
// form: the screens' fall-backs, never a blank page or an uncaught error
// (withPage fails on either).
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { expectText, it, pageSuite, settle, until, withPage } from "./support/harness.mjs";
import { PILOT, dashboardAnswers } from "./support/fixtures.mjs";

const env = pageSuite({ before, after });

const NO_BRIDGE = "OXEL n'est pas joignable : cette page ne tourne pas dans le programme.";
const EVENTS = ["update_available", "update_progress", "oauth_complete", "model_progress", "oxel_log", "oxel_speak", "oxel_audio", "sc_status"];

describe("faults", () => {
  it("in a plain browser, without the bridge, opens on the login screen and says why nothing works", async () => {
    await withPage(env, { bridge: false }, async ({ page }) => {
      await expectText(page.locator("h1"), "Connexion");
      await page.locator("input[type=email]").fill(PILOT.email);
      await page.locator("input[type=password]").fill("secret");
      await page.locator("button[type=submit]").click();
      await expectText(page.locator(".error-box"), NO_BRIDGE);
      await page.locator(".btn-discord").click();
      await settle(page);
      await expectText(page.locator(".error-box"), NO_BRIDGE);
    });
  });

  it("a bridge that throws instead of rejecting ends in the same fall-backs", async () => {
    const answers = { get_auth: { throw: "pont cassé" }, login: { throw: { code: 1 } } };
    await withPage(env, { answers }, async ({ page }) => {
      await expectText(page.locator("h1"), "Connexion");
      await page.locator("input[type=email]").fill(PILOT.email);
      await page.locator("input[type=password]").fill("secret");
      await page.locator("button[type=submit]").click();
      await expectText(page.locator(".error-box"), "Erreur de connexion");
    });
  });

  it("listeners that cannot be registered leave the page without their events, and nothing else", async () => {
    const answers = dashboardAnswers({ model_ready: { value: false }, download_model: { value: null } });
    await withPage(env, { answers, failListen: EVENTS }, async ({ page, bridge }) => {
      // The download starts all the same, and the dashboard comes.
      await page.locator(".hub").waitFor();
      assert.equal((await bridge.calls("download_model")).length, 1);
      await expectText(page.locator(".log-section"), "Aucune activité pour l'instant.");
      for (const event of EVENTS) assert.equal(await bridge.listeners(event), 0);
    });
  });

  it("events whose payloads have the wrong form change nothing", async () => {
    const wrong = {
      oxel_log: [null, 5, "texte", [1], true],
      oxel_speak: [null, 5, {}, ["x"], true],
      oxel_audio: [null, 5, {}, [], true, "", "====", "AAAA", "SGVsbG8=", "€€€"],
      sc_status: [null, 0, 1, "true", {}, []],
      update_available: [null, {}, [], true],
      update_progress: [null, "5", {}, []],
    };
    await withPage(env, { answers: dashboardAnswers() }, async ({ page, bridge }) => {
      await bridge.waitForCall("sc_running");
      const before = await bridge.commands();
      for (const [event, payloads] of Object.entries(wrong)) {
        for (const payload of payloads) await bridge.emit(event, payload);
        // A handler given no event record at all.
        for (const raw of [null, undefined, 5]) await page.evaluate(([e, r]) => window.__fake.emitRaw(e, r), [event, raw]);
      }
      await settle(page);
      await expectText(page.locator(".log-section"), "Aucune activité pour l'instant.");
      await expectText(page.locator(".dash-wrap > div").first(), "Star Citizen non détecté");
      assert.equal(await page.locator(".update-banner").count(), 0);
      assert.equal(await page.locator(".listen-btn.active").count(), 0);
      assert.deepEqual(await bridge.commands(), before, "nothing was called");
      await until(() => page.evaluate(() => window.__audio.refused >= 2), "the non-audio bytes refused");
      // Every clip given to the decoder is settled: none is left pending for ever.
      await until(() => page.evaluate(() => window.__audio.refused + window.__audio.decoded === window.__audio.decoding), "every decoding settled");
      assert.equal(await page.evaluate(() => window.__audio.started.length), 0);
    });
  });

  it("answers of the wrong form fall back to the first values", async () => {
    const answers = dashboardAnswers({
      is_listening: { value: "oui" },
      sc_running: { value: 1 },
      trading_query: { value: { route: "Area18" } },
    });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await bridge.waitForCall("sc_running");
      await settle(page);
      await expectText(page.locator(".listen-label"), "Cliquer pour écouter");
      await expectText(page.locator(".dash-wrap > div").first(), "Star Citizen non détecté");
      await page.locator(".sidebar-item").nth(1).click();
      await page.locator(".trading-chip").first().click();
      await expectText(page.locator(".trading-result.has-data"), '{"route":"Area18"}');
    });
    for (const odd of [[], "pilote", 0]) {
      await withPage(env, { answers: dashboardAnswers({ get_auth: { value: odd } }) }, async ({ page }) => {
        await expectText(page.locator("h1"), "Connexion");
      });
    }
  });
});
