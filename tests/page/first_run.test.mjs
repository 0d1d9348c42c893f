// The screens between the login and the dashboard: naming the assistant and
// the pilot, and the speech model's download.
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { expectCount, expectText, it, pageSuite, settle, shot, withPage } from "./support/harness.mjs";
import { NAMING_AI, NAMING_PILOT, MODEL, heading, screenOf, PILOT, dashboardAnswers } from "./support/fixtures.mjs";

const env = pageSuite({ before, after });

describe("naming screen", () => {
  it("names the assistant, then the callsign, then asks for the model", async () => {
    const answers = dashboardAnswers({
      get_auth: { value: { ...PILOT, ai_name: "", pilot_name: null } },
      set_ai_name: { hold: true },
      set_pilot_name: { value: "Ghost" },
      model_ready: { value: false },
      download_model: { hold: true },
    });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await expectText(heading(page), NAMING_AI);
      const input = page.locator(".naming-input");
      const hint = page.locator(".naming-hint");
      const proceed = page.locator(".btn-primary");
      assert.equal(await input.inputValue(), "TIKA");
      assert.equal(await input.evaluate((el) => el === document.activeElement), true);
      assert.equal(await page.locator(".card .sub").textContent(), "Donnez un nom à votre IA — elle répondra quand vous l'appellerez.");
      assert.equal(await hint.textContent(), "Dites TIKA, commande vocale pour activer l'écoute.");
      await shot(page, "naming-ai");

      // Blanks are no name: the hint falls back, the button refuses without a call.
      await input.fill("   ");
      await expectText(hint, "Dites TIKA, commande vocale pour activer l'écoute.");
      await proceed.click();
      await expectText(page.locator(".error-box"), "Nom vide");
      await input.fill("x".repeat(40));
      assert.equal((await input.inputValue()).length, 32);
      await input.fill("  Nova  ");
      await expectText(hint.locator("strong"), "Nova");
      await input.press("Enter");
      assert.deepEqual(await bridge.calls("set_ai_name"), [], "Enter does nothing on this step");

      await proceed.click();
      await expectText(proceed, "Enregistrement…");
      assert.equal(await page.locator(".error-box").count(), 0);
      await bridge.release("set_ai_name", { error: "Serveur indisponible" });
      await expectText(page.locator(".error-box"), "Serveur indisponible");
      await proceed.click();
      await bridge.release("set_ai_name", { error: 503 });
      await expectText(page.locator(".error-box"), "Erreur");
      await proceed.click();
      await bridge.release("set_ai_name", { value: "Nova" });
      assert.deepEqual(await bridge.calls("set_ai_name"), [{ name: "Nova" }, { name: "Nova" }, { name: "Nova" }]);

      await expectText(heading(page), NAMING_PILOT);
      const callsign = page.locator(".naming-input");
      assert.equal(await callsign.evaluate((el) => el === document.activeElement), true, "callsign field focused");
      assert.equal(await callsign.getAttribute("placeholder"), "Ex : Viper, Ghost, Nomad…");
      await expectText(hint, 'Laissez vide pour utiliser "Pilote" par défaut.');
      await callsign.press("Enter");
      assert.deepEqual(await bridge.calls("set_pilot_name"), [], "Enter with a blank callsign does nothing");
      await callsign.fill(" Ghost ");
      await expectText(hint, "Votre IA vous appellera Ghost.");
      await shot(page, "naming-pilot");
      await callsign.press("Enter");
      await expectText(heading(page), MODEL);
      assert.deepEqual(await bridge.calls("set_pilot_name"), [{ name: "Ghost" }]);
      // The record is read again after naming, for the settings tab.
      assert.equal((await bridge.calls("get_auth")).length, 2);
    });
  });

  it("opens on the callsign step for a named assistant; a blank confirm shows its refusal, a skip goes on", async () => {
    const answers = dashboardAnswers({
      get_auth: { value: { ...PILOT, pilot_name: null } },
      set_pilot_name: { error: "Erreur réseau" },
      model_ready: { sequence: [{ error: "x" }, { value: true }] },
    });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await expectText(heading(page), NAMING_PILOT);
      await page.getByText("Confirmer").click();
      await expectText(page.locator(".error-box"), "Erreur réseau");
      assert.deepEqual(await bridge.calls("set_pilot_name"), [{ name: "" }]);
      // model_ready is asked only after the names; its refusal keeps the screen.
      assert.equal((await bridge.calls("model_ready")).length, 0);
      await page.getByText("Passer").click();
      await bridge.waitForCall("model_ready", 1);
      assert.equal(await screenOf(page), NAMING_PILOT);
      await page.getByText("Passer").click();
      await page.locator(".hub").waitFor();
      assert.deepEqual(await bridge.calls("set_pilot_name"), [{ name: "" }, { name: "" }, { name: "" }]);
    });
  });
});

describe("model download", () => {
  it("follows model_progress, fails with the retry button and starts again only on retry", async () => {
    const answers = dashboardAnswers({ model_ready: { value: false }, download_model: { hold: true } });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await expectText(heading(page), MODEL);
      await bridge.waitForCall("download_model");
      const log = await bridge.log();
      assert.ok(log.indexOf("listen model_progress") < log.indexOf("download_model"), "listener first");
      const line = page.locator(".model-wrap p").first();
      const fill = page.locator(".progress-fill");
      await expectText(line, "Mise à jour du moteur de reconnaissance vocale (0%)");
      assert.equal(await page.locator(".model-wrap p").nth(1).textContent(), "Modèle haute précision — 465 Mo");

      // [done, total] -> percent, halves up; total 0 and malformed payloads change nothing.
      for (const [payload, percent] of [
        [[250, 1000], 25],
        [[1, 200], 1],
        [[1, 3], 33],
        [[5, 0], 33],
        [null, 33],
        [7, 33],
        [["a", "b"], 33],
        [[1], 33],
        [[2, 3], 67],
      ]) {
        await bridge.emit("model_progress", payload);
        await settle(page);
        await expectText(line, `Mise à jour du moteur de reconnaissance vocale (${percent}%)`);
        assert.equal(await fill.evaluate((el) => el.style.width), `${percent}%`);
      }
      await shot(page, "model");

      // An update offer redraws the page but starts no second download.
      await bridge.emit("update_available", "0.4.0");
      await bridge.release("download_model", { error: "Download failed" });
      await expectText(page.locator(".error-box"), "Download failed");
      await expectText(line, /\(67%\)$/);
      await shot(page, "model-error");
      assert.equal((await bridge.calls("download_model")).length, 1);

      await page.getByText("Réessayer").click();
      await expectCount(page.locator(".error-box"), 0);
      await expectText(line, /\(0%\)$/);
      await bridge.release("download_model", { error: { reason: "disk" } });
      await expectText(page.locator(".error-box"), "Téléchargement échoué");
      await bridge.emit("model_progress", [1500, 1000]);
      await expectText(line, /\(150%\)$/);
      await page.getByText("Réessayer").click();
      await bridge.release("download_model", { value: null });
      await page.locator(".hub").waitFor();
      assert.equal((await bridge.calls("download_model")).length, 3);
      // The offer that came during the download shows on the dashboard.
      await expectText(page.locator(".update-banner span"), "Mise à jour v0.4.0 disponible");
    });
  });
});
