// The trading tab's questions and answers, and the ships tab's announcement.
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { expectText, it, pageSuite, shot, withPage } from "./support/harness.mjs";
import { dashboardAnswers } from "./support/fixtures.mjs";

const env = pageSuite({ before, after });

async function openTrading(page) {
  await page.locator(".sidebar-item").nth(1).click();
  await page.locator(".trading-wrap").waitFor();
}

describe("trading tab", () => {
  it("sends a ready-made question at once, is busy until the answer, and keeps its line breaks", async () => {
    const answers = dashboardAnswers({ trading_query: { hold: true } });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await openTrading(page);
      const chips = page.locator(".trading-chip");
      assert.deepEqual(await chips.allTextContents(), ["Prix du Quantainium", "Prix du Titanium", "Meilleure route", "Prix de l'or"]);
      await expectText(page.locator(".trading-result"), "Pose une question ou clique sur un chip pour commencer.");
      await shot(page, "trading");

      await chips.nth(1).click();
      assert.deepEqual(await bridge.waitForCall("trading_query"), { text: "Prix du Titanium" });
      assert.equal(await page.locator(".trading-input").inputValue(), "Prix du Titanium");
      // Busy: chips, input and button are off; a second chip cannot send.
      await expectText(page.locator(".trading-result"), "\u27F3Interrogation de l'IA en cours…");
      assert.equal(await page.locator(".trading-chip:disabled").count(), 4);
      assert.equal(await page.locator(".trading-input").isDisabled(), true);
      assert.equal(await page.locator(".trading-input-row button").textContent(), "\u2026");
      assert.match(await page.locator(".trading-result span").first().evaluate((el) => getComputedStyle(el).animationName), /spin/);
      await shot(page, "trading-busy");

      const answer = "Titanium : 8,52 aUEC/SCU\nMeilleure vente : Area18\nAchat : Lorville";
      await bridge.release("trading_query", { value: answer });
      const result = page.locator(".trading-result.has-data");
      await expectText(result, answer);
      assert.equal(await result.evaluate((el) => el.innerText), answer, "line breaks kept");
      assert.equal(await result.evaluate((el) => getComputedStyle(el).color), "rgb(226, 232, 240)");
      assert.equal((await bridge.calls("trading_query")).length, 1);
      await shot(page, "trading-answer");
    });
  });

  it("sends a typed question as typed, refuses blanks, and shows refusals by their message", async () => {
    const answers = dashboardAnswers({
      trading_query: {
        sequence: [
          { error: "Backend indisponible (503)" },
          { error: { message: "délai dépassé" } },
          { error: 42 },
          { error: null },
          { value: "Aucune réponse." },
        ],
      },
    });
    await withPage(env, { answers }, async ({ page, bridge }) => {
      await openTrading(page);
      const input = page.locator(".trading-input");
      const send = page.locator(".trading-input-row button");
      assert.equal(await input.getAttribute("placeholder"), "Ex: Où vendre le Laranite le plus cher ?");
      await input.fill("   ");
      assert.equal(await send.isDisabled(), true);
      await input.press("Enter");
      assert.deepEqual(await bridge.calls("trading_query"), []);

      await input.fill("  Où vendre le Laranite ?  ");
      for (const shown of ["Backend indisponible (503)", "délai dépassé", "42", "Erreur"]) {
        await input.press("Enter");
        await expectText(page.locator(".trading-wrap .error-box"), shown);
        assert.equal(await input.inputValue(), "  Où vendre le Laranite ?  ", "the question stays for another try");
      }
      await send.click();
      await expectText(page.locator(".trading-result.has-data"), "Aucune réponse.");
      const sent = await bridge.calls("trading_query");
      assert.equal(sent.length, 5);
      assert.ok(sent.every((a) => a.text === "  Où vendre le Laranite ?  "), "not trimmed");
    });
  });
});

describe("ships tab", () => {
  it("holds only its announcement", async () => {
    await withPage(env, { answers: dashboardAnswers() }, async ({ page, bridge }) => {
      await bridge.waitForCall("sc_running");
      const before = (await bridge.commands()).length;
      await page.locator(".sidebar-item").nth(2).click();
      await expectText(page.locator(".ships-wrap h2"), "Vaisseaux & Équipements");
      assert.equal(
        await page.locator(".ships-wrap > p").textContent(),
        "Bientôt disponible — Base de données complète des vaisseaux Star Citizen",
      );
      const items = page.locator(".ships-soon-card li");
      assert.deepEqual(await items.allTextContents(), ["Analyse de loadout", "Comparaison de vaisseaux", "Recommandations de modules"]);
      assert.equal(await items.first().evaluate((el) => getComputedStyle(el, "::before").content), '"→ "');
      assert.equal(await page.locator(".ships-soon-card > div").textContent(), "Fonctionnalités à venir");
      assert.equal((await bridge.commands()).length, before, "the tab calls nothing");
      await shot(page, "ships");
    });
  });
});
