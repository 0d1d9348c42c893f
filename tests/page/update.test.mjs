// The update banner: an offer held until the dashboard, dismissed, brought
// back, installed with progress, and an install that fails.
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { expectCount, expectText, it, pageSuite, settle, shot, withPage } from "./support/harness.mjs";
import { PILOT, dashboardAnswers } from "./support/fixtures.mjs";

const env = pageSuite({ before, after });
const banner = (page) => page.locator(".update-banner");

describe("update banner", () => {
  it("holds an offer made during the login until the dashboard; dismissed, a later offer brings it back", async () => {
    const answers = dashboardAnswers({ get_auth: { value: null }, login: { value: PILOT } });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await expectText(page.locator("h1"), "Connexion");
      await bridge.emit("update_available", "0.4.0");
      await settle(page);
      assert.equal(await banner(page).count(), 0, "not on the login screen");
      await bridge.answer("get_auth", { value: PILOT });
      await page.locator("input[type=email]").fill(PILOT.email);
      await page.locator("input[type=password]").fill("secret");
      await page.locator("button[type=submit]").click();
      await expectText(banner(page).locator("span"), "Mise à jour v0.4.0 disponible");
      assert.equal(await banner(page).locator(".update-btn").textContent(), "Installer et redémarrer");
      assert.equal(await banner(page).locator(".update-dismiss").textContent(), "\u2715");

      // Fixed over the bottom of the dashboard, above everything else.
      const box = await banner(page).boundingBox();
      assert.equal(Math.round(680 - (box.y + box.height)), 12);
      assert.equal(Math.round(box.x), 12);
      assert.equal(Math.round(box.width), 960 - 24);
      const onTop = await banner(page).evaluate((el) => {
        const r = el.getBoundingClientRect();
        return el.contains(document.elementFromPoint(r.left + 20, r.top + r.height / 2));
      });
      assert.equal(onTop, true);
      await shot(page, "update-banner");

      await banner(page).locator(".update-dismiss").click();
      await expectCount(banner(page), 0);
      await bridge.emit("update_available", "0.4.1");
      await expectText(banner(page).locator("span"), "Mise à jour v0.4.1 disponible");
      // Tabs change under it; it stays.
      await page.locator(".sidebar-item").nth(2).click();
      await expectCount(banner(page), 1);
    });
  });

  it("installs with progress; a failure brings the offer back, an answer without restart keeps the last percent", async () => {
    const answers = dashboardAnswers({ install_update: { hold: true } });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await page.locator(".hub").waitFor();
      await bridge.emit("update_available", "0.4.0");
      await banner(page).locator(".update-btn").click();
      await expectText(banner(page), "Installation en cours\u2026 0%");
      assert.equal(await banner(page).locator("button").count(), 0);
      await bridge.emit("update_progress", 42);
      await expectText(banner(page), "Installation en cours\u2026 42%");
      await shot(page, "update-installing");
      for (const odd of ["57", null, [1]]) await bridge.emit("update_progress", odd);
      await settle(page);
      await expectText(banner(page), "Installation en cours\u2026 42%");
      await bridge.release("install_update", { error: "Signature invalide" });
      await expectText(banner(page).locator("span"), "Mise à jour v0.4.0 disponible");
      assert.equal(await page.getByText("Signature invalide").count(), 0, "the error itself is not shown");

      await banner(page).locator(".update-btn").click();
      await expectText(banner(page), "Installation en cours\u2026 0%");
      await bridge.emit("update_progress", 100);
      await bridge.release("install_update", { value: null });
      await settle(page);
      await expectText(banner(page), "Installation en cours\u2026 100%");
      assert.equal((await bridge.calls("install_update")).length, 2);
    });
  });
});
