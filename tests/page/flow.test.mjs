// The page's start: the login record's road through checkAuth, and the
// login screen (e-mail and password, browser login).
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { SERVER_URL, expectText, it, pageSuite, settle, shot, until, withPage } from "./support/harness.mjs";
import { LOGIN, NAMING_AI, NAMING_PILOT, MODEL, heading, screenOf, PILOT, dashboardAnswers } from "./support/fixtures.mjs";

const env = pageSuite({ before, after });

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

  it("an answer before the first frame draws its screen first, without the loading view", async () => {
    await withPage(env, { answers: { get_auth: { value: null } } }, async ({ page }) => {
      await expectText(heading(page), LOGIN);
      const drawn = await page.evaluate(() => window.__fake.drawn);
      assert.ok(drawn.length > 0 && !drawn.includes("loading"), `drawn: ${JSON.stringify(drawn)}`);
    });
  });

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
      await settle(page);
      assert.equal(await page.locator(".error-box").count(), 0);
      assert.equal(await page.locator(".btn-oauth:disabled").count(), 0);

      await bridge.answer("get_auth", { value: PILOT });
      await bridge.emit("oauth_complete", null);
      await page.locator(".hub").waitFor();
      assert.equal(await bridge.listeners("oauth_complete"), 0, "the login screen's listener is gone");
    });
  });
});
