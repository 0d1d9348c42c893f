// The settings tab's round trips: the configuration read and saved by the
// sliders, the microphone, the two names and their merge into the login record.
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { expectCount, expectText, it, pageSuite, settle, shot, until, withPage } from "./support/harness.mjs";
import { PILOT, dashboardAnswers } from "./support/fixtures.mjs";

const env = pageSuite({ before, after });

async function openSettings(page) {
  await page.locator(".sidebar-item").nth(3).click();
  await page.locator(".settings-wrap").waitFor();
}

const row = (page, label) =>
  page.locator(".settings-row").filter({ has: page.locator(".settings-row-label > span:first-child", { hasText: new RegExp(`^${label}$`) }) });
const hint = (page, label) => row(page, label).locator(".settings-hint");
const OK = "✓ Paramètres audio sauvegardés";
// Confirmations stand for two seconds: the bridge records them, so that a
// test held up for longer still reads them.
const AUDIO_SAVED = ".settings-ok-msg";
const nameSaved = (placeholder) => `.settings-input-row:has(> input[placeholder="${placeholder}"]) > .settings-save-btn.ok`;
const [CALLSIGN_SAVED, AI_NAME_SAVED] = [nameSaved("Ex : Viper, Ghost…"), nameSaved("TIKA")];

describe("settings tab", () => {
  it("shows what get_config, get_audio_devices and app_version answer", async () => {
    // The native side's values are 32-bit floats.
    const answers = dashboardAnswers({
      get_config: { value: { vad_threshold: Math.fround(0.035), silence_secs: Math.fround(2.3), language: "fr" } },
      get_audio_devices: {
        value: { devices: ["Micro USB", "Casque Bluetooth"], current: null, default: "Micro intégré", output_default: "Haut-parleurs" },
      },
    });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await openSettings(page);
      assert.deepEqual((await bridge.log()).filter((c) => ["get_config", "get_audio_devices", "app_version"].includes(c)), [
        "get_config",
        "get_audio_devices",
        "app_version",
      ]);
      await expectText(hint(page, "Sensibilité du micro"), "Seuil de détection vocale — 4%");
      await expectText(hint(page, "Délai de silence"), "Attente avant fin de capture — 2.3s");
      const options = row(page, "Micro").locator("option");
      await expectText(options.first(), "Périphérique par défaut (Micro intégré)");
      assert.deepEqual(await options.allTextContents(), ["Périphérique par défaut (Micro intégré)", "Micro USB", "Casque Bluetooth"]);
      assert.deepEqual(await options.evaluateAll((os) => os.map((o) => o.value)), ["", "Micro USB", "Casque Bluetooth"]);
      assert.equal(await hint(page, "Micro").textContent(), "Défaut : Micro intégré");
      assert.equal(await row(page, "Sortie audio").locator(".settings-row-control").textContent(), "Haut-parleurs");
      await expectText(page.getByText(/^OXEL v/), "OXEL v0.3.31");
      assert.deepEqual(await page.locator(".settings-section-title").allTextContents(), ["Identité", "Audio", "Compte", "Diagnostic"]);
      assert.equal(await page.locator(".settings-input").first().inputValue(), "Viper");
      assert.equal(await page.locator(".settings-input").nth(1).inputValue(), "TIKA");
      await shot(page, "settings");
    });
  });

  it("keeps its first values when the reads are refused or answer nonsense", async () => {
    for (const reads of [
      { get_config: { error: "x" }, get_audio_devices: { error: "Aucun micro détecté" }, app_version: { error: "x" } },
      { get_config: { value: "x" }, get_audio_devices: { value: 5 }, app_version: { value: { v: 1 } } },
      { get_config: { value: { vad_threshold: "0.05", silence_secs: null } }, get_audio_devices: { value: { devices: "Micro" } }, app_version: { value: "" } },
    ]) {
      await withPage(env, { answers: dashboardAnswers(reads, { ...PILOT, pilot_name: "" }) }, async ({ page, bridge }) => {
        await openSettings(page);
        await bridge.waitForCall("app_version");
        await expectText(hint(page, "Sensibilité du micro"), "Seuil de détection vocale — 2%");
        assert.equal(await hint(page, "Délai de silence").textContent(), "Attente avant fin de capture — 1.2s");
        assert.deepEqual(await row(page, "Micro").locator("option").allTextContents(), ["Périphérique par défaut (système)"]);
        assert.equal(await hint(page, "Micro").textContent(), "Défaut : ");
        assert.equal(await row(page, "Sortie audio").locator(".settings-row-control").textContent(), "Sortie par défaut du système");
        assert.equal(await page.getByText(/^OXEL v/).count(), 0);
        assert.equal(await page.locator(".settings-input").first().inputValue(), "", "a skipped callsign stays empty");
      });
    }
  });

  it("fills the names from the record read after naming; a missing assistant name shows the default", async () => {
    const unnamed = { ...PILOT, ai_name: null, pilot_name: null };
    const answers = dashboardAnswers({
      get_auth: { sequence: [{ value: unnamed }, { value: { ...unnamed, pilot_name: "Nomad" } }] },
      set_ai_name: { value: "TIKA" },
      set_pilot_name: { value: "Nomad" },
    });
    await withPage(env, { answers }, async ({ page }) => {
      await page.getByText("Continuer").click();
      await page.locator(".naming-input").fill("Nomad");
      await page.getByText("Confirmer").click();
      await openSettings(page);
      assert.equal(await page.locator(".settings-input").nth(0).inputValue(), "Nomad");
      assert.equal(await page.locator(".settings-input").nth(1).inputValue(), "TIKA");
    });
  });

  it("moves the threshold by keyboard without saving; every position reads its rounded percent", async () => {
    await withPage(env, { answers: dashboardAnswers({ set_config: { value: null } }) }, async ({ page, bridge }) => {
      await openSettings(page);
      const slider = row(page, "Sensibilité du micro").locator("input[type=range]");
      await slider.focus();
      await slider.press("Home");
      const seen = [];
      for (let i = 0; i < 12; i++) {
        if (i > 0) await slider.press("ArrowRight");
        await expectText(hint(page, "Sensibilité du micro"), /%$/);
        seen.push(Number((await hint(page, "Sensibilité du micro").textContent()).match(/(\d+)%$/)[1]));
      }
      assert.deepEqual(seen, [1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6]);
      assert.equal(await slider.inputValue(), "0.06");
      const silence = row(page, "Délai de silence").locator("input[type=range]");
      await silence.focus();
      await silence.press("End");
      await expectText(hint(page, "Délai de silence"), "Attente avant fin de capture — 3.0s");
      assert.deepEqual(await bridge.calls("set_config"), [], "no release, no save");
    });
  });

  it("saves both values on a slider's release and confirms for two seconds", async () => {
    const answers = dashboardAnswers({ set_config: { sequence: [{ value: null }, { error: "refusé" }] } });
    await withPage(env, { answers, watch: [AUDIO_SAVED] }, async ({ page, bridge }) => {
      await openSettings(page);
      const slider = row(page, "Délai de silence").locator("input[type=range]");
      const box = await slider.boundingBox();
      // From the middle of the track to its right end: 3 s.
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width + 20, box.y + box.height / 2, { steps: 5 });
      await expectText(hint(page, "Délai de silence"), "Attente avant fin de capture — 3.0s");
      assert.deepEqual(await bridge.calls("set_config"), [], "moving saves nothing");
      await page.mouse.up();
      assert.deepEqual(await bridge.waitForCall("set_config"), { config: { vad_threshold: 0.02, silence_secs: 3 } });
      assert.deepEqual(await bridge.waitForShown(AUDIO_SAVED), [OK]);
      const ok = page.locator(AUDIO_SAVED);
      await until(async () => (await ok.count()) === 0, "the confirmation cleared", 5000);

      // A refused save shows nothing.
      const threshold = row(page, "Sensibilité du micro").locator("input[type=range]");
      const t = await threshold.boundingBox();
      await page.mouse.click(t.x + 2, t.y + t.height / 2);
      assert.deepEqual(await bridge.waitForCall("set_config", 2), { config: { vad_threshold: 0.005, silence_secs: 3 } });
      await expectText(hint(page, "Sensibilité du micro"), "Seuil de détection vocale — 1%");
      await settle(page);
      assert.deepEqual(await bridge.shown(AUDIO_SAVED), [OK]);
    });
  });

  it("chooses the microphone by name, the first option being the default; confirms even a refusal", async () => {
    const answers = dashboardAnswers({
      get_audio_devices: { value: { devices: ["Micro USB", "Casque"], current: "Casque", default: "", output_default: null } },
      set_audio_device: { sequence: [{ value: null }, { error: "Périphérique introuvable" }] },
    });
    await withPage(env, { answers, watch: [AUDIO_SAVED] }, async ({ page, bridge }) => {
      await openSettings(page);
      const select = row(page, "Micro").locator("select");
      await until(async () => (await select.inputValue()) === "Casque", "the current device chosen");
      assert.equal(await hint(page, "Micro").count(), 0, "no hint while a device is chosen");
      await select.selectOption("Micro USB");
      assert.deepEqual(await bridge.waitForCall("set_audio_device"), { name: "Micro USB" });
      assert.deepEqual(await bridge.waitForShown(AUDIO_SAVED), [OK]);
      // Gone before the next choice, whose confirmation is then one of its own.
      await expectCount(page.locator(AUDIO_SAVED), 0);
      await select.selectOption("");
      assert.deepEqual(await bridge.waitForCall("set_audio_device", 2), { name: "" });
      await expectText(hint(page, "Micro"), "Défaut : ");
      assert.deepEqual(await bridge.waitForShown(AUDIO_SAVED, 2), [OK, OK]);
    });
  });

  it("shows a name's saved tick in green under the pointer, the accent there again once it clears", async () => {
    const answers = dashboardAnswers({ set_pilot_name: { hold: true }, set_ai_name: { hold: true } });
    // Runs in the page: the button's colours once its eased change has ended.
    // With `release`, the held save is answered first and the tick awaited; the
    // page's two-second clearing of it is held back until the colours are read,
    // however slow the machine.
    const colours = async ({ n, release }) => {
      const el = document.querySelectorAll(".settings-save-btn")[n];
      const later = [];
      const setTimer = window.setTimeout;
      if (release) {
        window.setTimeout = (fn, ms, ...rest) => (ms === 2000 ? (later.push(() => fn(...rest)), 0) : setTimer(fn, ms, ...rest));
        window.__fake.release(release.command, { value: release.value });
        const deadline = performance.now() + 10_000;
        while (!el.classList.contains("ok") && performance.now() < deadline) await new Promise((r) => setTimer(r, 5));
      }
      try {
        await Promise.all(el.getAnimations().map((a) => a.finished.catch(() => {})));
        const style = getComputedStyle(el);
        return { text: el.textContent, hovered: el.matches(":hover"), border: style.borderTopColor, color: style.color };
      } finally {
        window.setTimeout = setTimer;
        later.forEach((clear) => clear());
      }
    };
    const GREEN = "rgb(34, 197, 94)";
    const ACCENT = "rgb(59, 130, 246)";
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await openSettings(page);
      for (const [n, command, value] of [[0, "set_pilot_name", "Ghost"], [1, "set_ai_name", "Nova"]]) {
        const button = page.locator(".settings-save-btn").nth(n);
        const box = await button.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await bridge.waitForCall(command);
        assert.deepEqual(await page.evaluate(colours, { n, release: { command, value } }), { text: "\u2713", hovered: true, border: GREEN, color: GREEN }, command);
        await until(async () => (await button.textContent()) === "Sauv.", "the tick cleared", 5000);
        assert.deepEqual(await page.evaluate(colours, { n }), { text: "Sauv.", hovered: true, border: ACCENT, color: ACCENT }, command);
      }
    });
  });

  it("saves the names, shows refusals under their row, and hands the saved names to the login record", async () => {
    const answers = dashboardAnswers({
      set_pilot_name: { hold: true },
      set_ai_name: { sequence: [{ error: "Nom refusé par le serveur" }, { error: { status: 500 } }, { value: "Nova" }] },
    });
    await withPage(env, { answers, watch: [CALLSIGN_SAVED, AI_NAME_SAVED] }, async ({ page, bridge }) => {
      await openSettings(page);
      const [callsign, aiName] = [page.locator(".settings-input").nth(0), page.locator(".settings-input").nth(1)];
      const [saveCallsign, saveAi] = [page.locator(".settings-save-btn").nth(0), page.locator(".settings-save-btn").nth(1)];
      assert.equal(await aiName.getAttribute("placeholder"), "TIKA");
      assert.equal(await callsign.getAttribute("maxlength"), "32");

      await callsign.fill("  Ghost ");
      await saveCallsign.click();
      await expectText(saveCallsign, "\u2026");
      assert.equal(await saveCallsign.isDisabled(), true);
      assert.deepEqual(await bridge.calls("set_pilot_name"), [{ name: "Ghost" }]);
      await bridge.release("set_pilot_name", { value: "GHOST" });
      assert.deepEqual(await bridge.waitForShown(CALLSIGN_SAVED), ["\u2713"]);
      assert.equal(await callsign.inputValue(), "GHOST", "the stored name comes back");
      await until(async () => (await saveCallsign.textContent()) === "Sauv.", "the check mark cleared", 5000);

      // Enter in a blank field saves the empty callsign.
      await callsign.fill("");
      await callsign.press("Enter");
      assert.deepEqual(await bridge.waitForCall("set_pilot_name", 2), { name: "" });
      await bridge.release("set_pilot_name", { value: "" });
      assert.deepEqual(await bridge.waitForShown(CALLSIGN_SAVED, 2), ["\u2713", "\u2713"]);

      await aiName.fill(" Nova ");
      await aiName.press("Enter");
      await expectText(row(page, "Nom de l'IA").locator(".settings-err"), "Nom refusé par le serveur");
      await saveAi.click();
      await expectText(row(page, "Nom de l'IA").locator(".settings-err"), "Erreur");
      assert.equal(await aiName.inputValue(), " Nova ", "the field keeps what was typed");
      await saveAi.click();
      assert.deepEqual(await bridge.waitForShown(AI_NAME_SAVED), ["\u2713"]);
      assert.equal(await row(page, "Nom de l'IA").locator(".settings-err").count(), 0);
      assert.deepEqual(await bridge.calls("set_ai_name"), [{ name: "Nova" }, { name: "Nova" }, { name: "Nova" }]);

      // The record App holds has the new names: the next showing starts from them.
      await page.locator(".sidebar-item").nth(0).click();
      await openSettings(page);
      assert.equal(await page.locator(".settings-input").nth(0).inputValue(), "");
      assert.equal(await page.locator(".settings-input").nth(1).inputValue(), "Nova");
    });
  });
});
