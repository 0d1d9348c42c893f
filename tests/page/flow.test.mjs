// The page's phases from the start to the dashboard and back: the login
// record's road through checkAuth, the login screen, the naming screen, the
// model download, the dashboard's sidebar and the logout.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { SERVER_URL, expectCount, expectText, pageSuite, shot, until, withPage } from "./support/harness.mjs";
import { PILOT, dashboardAnswers } from "./support/fixtures.mjs";

const env = pageSuite({ before, after });

const heading = (page) => page.locator("h1, h2").first();
const LOGIN = "Connexion";
const NAMING_AI = "Votre IA de bord";
const NAMING_PILOT = "Votre callsign";
const MODEL = "Préparation de OXEL…";

async function screenOf(page) {
  if (await page.locator(".hub").count()) return "dashboard";
  return (await heading(page).textContent()) ?? "";
}

describe("checkAuth", () => {
  const cases = [
    { name: "not logged in", auth: { value: null }, screen: LOGIN },
    { name: "get_auth rejected", auth: { error: "Erreur du trousseau" }, screen: LOGIN },
    { name: "an answer that is no record", auth: { value: 5 }, screen: LOGIN },
    { name: "empty assistant name", auth: { value: { ...PILOT, ai_name: "" } }, screen: NAMING_AI },
    { name: "null assistant name", auth: { value: { ...PILOT, ai_name: null } }, screen: NAMING_AI },
    { name: "no callsign", auth: { value: { ...PILOT, pilot_name: undefined } }, screen: NAMING_PILOT },
    { name: "null callsign", auth: { value: { ...PILOT, pilot_name: null } }, screen: NAMING_PILOT },
    { name: "skipped callsign, model there", auth: { value: { ...PILOT, pilot_name: "" } }, screen: "dashboard" },
    { name: "named, model missing", auth: { value: PILOT }, ready: { value: false }, screen: MODEL },
    { name: "named, model_ready rejected", auth: { value: PILOT }, ready: { error: "x" }, screen: LOGIN },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.screen}`, async () => {
      const answers = dashboardAnswers({ get_auth: c.auth, model_ready: c.ready ?? { value: true } });
      await withPage(env, { answers }, async ({ page, bridge }) => {
        await until(async () => (await screenOf(page)) === c.screen, `screen ${c.screen}`);
        // The model is asked about only once the names are there.
        const asked = (await bridge.commands()).includes("model_ready");
        assert.equal(asked, c.screen === "dashboard" || c.screen === MODEL || "ready" in c, "model_ready asked");
        if (c.screen === MODEL) assert.equal((await bridge.calls("download_model")).length, 1);
      });
    });
  }

  it("the loading view shows the logo alone until get_auth answers", async () => {
    await withPage(env, { answers: { get_auth: { hold: true } } }, async ({ page, bridge }) => {
      await expectText(page.locator(".loading .logo"), "OXEL");
      assert.equal(await page.locator(".loading .logo span").textContent(), "EL");
      assert.equal(await page.locator(".loading *").count(), 2);
      assert.equal(await page.title(), "OXEL");
      await shot(page, "loading");
      await bridge.release("get_auth", { value: null });
      await expectText(heading(page), LOGIN);
    });
  });
});

describe("login screen", () => {
  it("shows the backend's host, the registration link and focuses the e-mail", async () => {
    await withPage(env, { answers: { get_auth: { value: null } } }, async ({ page }) => {
      const site = new URL(SERVER_URL);
      await expectText(page.locator(".card .sub"), `Utilise ton compte ${site.hostname}`);
      const link = page.locator(".link a");
      assert.equal(await link.getAttribute("href"), `${site.origin}/register.html`);
      assert.equal(await link.getAttribute("target"), "_blank");
      assert.match(await link.getAttribute("rel"), /noreferrer/);
      assert.equal(await page.locator(".link").textContent(), "Pas encore de compte ? Créer un compte gratuit →");
      assert.equal(await page.evaluate(() => document.activeElement?.type), "email");
      assert.equal(await page.locator("input[type=password]").getAttribute("placeholder"), "\u2022".repeat(8));
      assert.equal(await page.locator(".oauth-divider").textContent(), "ou");
      for (const [button, box, fills] of [
        [".btn-discord", "0 0 127.14 96.36", ["currentColor"]],
        [".btn-google", "0 0 24 24", ["#4285F4", "#34A853", "#FBBC05", "#EA4335"]],
      ]) {
        const svg = page.locator(`${button} svg`);
        assert.equal(await svg.getAttribute("viewBox"), box);
        assert.equal(await svg.getAttribute("width"), "18");
        assert.deepEqual(await svg.locator("path").evaluateAll((ps) => ps.map((p) => p.getAttribute("fill"))), fills);
      }
      await shot(page, "login");
    });
  });

  it("lets the browser's form checks stop a submission, shows refusals and keeps the fields", async () => {
    const answers = { get_auth: { value: null }, login: { hold: true } };
    await withPage(env, { answers }, async ({ page, bridge }) => {
      const email = page.locator("input[type=email]");
      const password = page.locator("input[type=password]");
      const submit = page.locator("button[type=submit]");
      await submit.click();
      assert.equal(await email.evaluate((el) => el.validity.valueMissing), true);
      await email.fill("pas-un-email");
      await password.fill("x");
      await submit.click();
      assert.equal(await email.evaluate((el) => el.validity.typeMismatch), true);
      assert.deepEqual(await bridge.calls("login"), []);

      await email.fill("pilote@oxel.test");
      await password.fill("  mot de passe  ");
      await submit.click();
      // Busy: the button cannot send a second call.
      await expectText(submit, "Connexion en cours...");
      assert.equal(await submit.isDisabled(), true);
      await password.press("Enter");
      assert.deepEqual(await bridge.calls("login"), [{ email: "pilote@oxel.test", password: "  mot de passe  " }]);
      await bridge.release("login", { error: "Email ou mot de passe incorrect" });
      await expectText(page.locator(".error-box"), "Email ou mot de passe incorrect");
      await expectText(submit, "Se connecter");
      assert.equal(await email.inputValue(), "pilote@oxel.test");
      assert.equal(await password.inputValue(), "  mot de passe  ");
      await shot(page, "login-error");

      // A rejection that is no text; the next try clears the box at once.
      await submit.click();
      await until(async () => (await page.locator(".error-box").count()) === 0, "error cleared while busy");
      await bridge.release("login", { error: { code: 401 } });
      await expectText(page.locator(".error-box"), "Erreur de connexion");

      // Success: checkAuth runs again and the record decides.
      await bridge.answer("get_auth", { value: { ...PILOT, ai_name: "" } });
      await submit.click();
      await bridge.release("login", { value: PILOT });
      await expectText(heading(page), NAMING_AI);
    });
  });

  it("starts each browser login on every press and completes on oauth_complete", async () => {
    const answers = dashboardAnswers({ get_auth: { value: null }, start_oauth: { error: "Navigateur introuvable" } });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await expectText(heading(page), LOGIN);
      await page.locator(".btn-discord").click();
      await page.locator(".btn-discord").click();
      await page.locator(".btn-google").click();
      await until(async () => (await bridge.calls("start_oauth")).length === 3, "three start_oauth calls");
      assert.deepEqual(await bridge.calls("start_oauth"), [{ provider: "discord" }, { provider: "discord" }, { provider: "google" }]);
      // A failed start shows nothing.
      assert.equal(await page.locator(".error-box").count(), 0);
      assert.equal(await page.locator(".btn-oauth:disabled").count(), 0);

      await bridge.answer("get_auth", { value: PILOT });
      await bridge.emit("oauth_complete", null);
      await page.locator(".hub").waitFor();
      assert.equal(await bridge.listeners("oauth_complete"), 0, "the login screen's listener is gone");
    });
  });
});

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

describe("dashboard", () => {
  it("lists the four tabs in order and shows only the active one", async () => {
    await withPage(env, { answers: dashboardAnswers() }, async ({ page, bridge }) => {
      const items = page.locator(".sidebar-nav .sidebar-item");
      await expectCount(items, 4);
      const seen = await items.evaluateAll((els) => els.map((el) => [...el.querySelectorAll("span")].map((s) => s.textContent)));
      assert.deepEqual(seen, [
        ["\u{1F399}", "Copilote"],
        ["\u{1F4CA}", "Trading"],
        ["\u{1F680}", "Vaisseaux"],
        ["\u2699", "Paramètres"],
      ]);
      assert.equal(await page.locator(".sidebar-logo").textContent(), "OXEL");
      assert.equal(await page.locator(".sidebar-item.active").textContent(), "\u{1F399}Copilote");
      // Tabs start afresh: the log collected before is gone after a round trip.
      await bridge.emit("oxel_log", { kind: "status", text: "Écoute démarrée" });
      await expectCount(page.locator(".log-entry"), 1);
      await items.nth(1).click();
      await expectText(page.locator(".sidebar-item.active"), "\u{1F4CA}Trading");
      await expectCount(page.locator(".dash-wrap"), 0);
      await items.nth(0).click();
      await expectText(page.locator(".log-section"), "Aucune activité pour l'instant.");
    });
  });

  const emails = [
    { email: "aaaaaaaaaaaa@oxel.test", shown: "aaaaaaaaaaaa@oxel.test" },
    { email: "aaaaaaaaaaaaa@oxel.test", shown: "aaaaaaaaaaaaa@oxel.\u2026" },
    { email: "é".repeat(30), shown: "é".repeat(19) + "\u2026" },
    { email: "", shown: "" },
    { email: undefined, shown: "" },
  ];
  for (const { email, shown } of emails) {
    it(`cuts the sidebar's e-mail of ${email?.length ?? "no"} characters to ${JSON.stringify(shown)}`, async () => {
      await withPage(env, { answers: dashboardAnswers({}, { ...PILOT, email }) }, async ({ page }) => {
        const span = page.locator(".sidebar-email");
        await span.waitFor({ state: "attached" });
        assert.equal(await span.textContent(), shown);
        assert.equal(await span.getAttribute("title"), email ?? "");
      });
    });
  }

  it("logs out: stop_listening's refusal is ignored, logout's refusal keeps everything", async () => {
    const answers = dashboardAnswers({ stop_listening: { error: "pas en écoute" }, logout: { hold: true } });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await page.locator(".sidebar-item").nth(3).click();
      await expectText(page.locator(".settings-header h2"), "Paramètres");
      await page.locator(".sidebar-footer .btn-ghost").click();
      await bridge.release("logout", { error: "Trousseau verrouillé" });
      await bridge.waitForCall("logout", 1);
      assert.deepEqual((await bridge.commands()).filter((c) => c === "stop_listening" || c === "logout"), ["stop_listening", "logout"]);
      assert.equal(await page.locator(".sidebar-item.active").textContent(), "\u2699Paramètres");
      assert.equal(await page.locator(".error-box").count(), 0);

      // From the settings tab, this time it goes through; the next login opens on the copilot tab.
      await page.locator(".settings-body .btn-danger").click();
      await bridge.release("logout", { value: null });
      await expectText(heading(page), LOGIN);
      await page.locator("input[type=email]").fill("pilote@oxel.test");
      await page.locator("input[type=password]").fill("secret");
      await bridge.answer("login", { value: PILOT });
      await page.locator("button[type=submit]").click();
      await expectText(page.locator(".sidebar-item.active"), "\u{1F399}Copilote");
    });
  });
});
