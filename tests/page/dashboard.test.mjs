// The dashboard: its sidebar and tabs, and the logout back to the login screen.
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { expectCount, expectText, it, pageSuite, withPage } from "./support/harness.mjs";
import { LOGIN, heading, PILOT, dashboardAnswers } from "./support/fixtures.mjs";

const env = pageSuite({ before, after });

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
