// A WebKitGTK session lost under a test (here: its page's process killed, as a
// crash would end it): the test runs once more in a new session, and only then.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { ENGINE, pageSuite, runPageTest, until, withPage } from "./support/harness.mjs";
import { dashboardAnswers } from "./support/fixtures.mjs";

const env = pageSuite({ before, after });

// Kills the page processes of this test's own browser (its descendants only),
// and waits for the driver to drop the session.
function killPageProcesses() {
  const rows = execFileSync("ps", ["-eo", "pid=,ppid=,args="], { encoding: "utf8" })
    .trim()
    .split("\n")
    .map((line) => line.trim().match(/^(\d+)\s+(\d+)\s+(.*)$/))
    .map(([, pid, ppid, args]) => ({ pid: Number(pid), ppid: Number(ppid), args }));
  const ours = new Set([process.pid]);
  for (let size = 0; size !== ours.size; ) {
    size = ours.size;
    for (const r of rows) if (ours.has(r.ppid)) ours.add(r.pid);
  }
  const pages = rows.filter((r) => ours.has(r.pid) && /\/WebKitWebProcess /.test(r.args));
  assert.ok(pages.length > 0, "a page process of this test's browser");
  for (const { pid } of pages) process.kill(pid, "SIGKILL");
  return until(() => env.browser.lost(), "the session lost");
}

// A test's body that loads the dashboard; on the runs listed in `lose` its
// session is lost half-way.
function body(runs, lose = []) {
  return async () => {
    runs.push(runs.length + 1);
    await withPage(env, { answers: dashboardAnswers() }, async ({ page }) => {
      await page.locator(".hub").waitFor();
      if (lose.includes(runs.length)) {
        await killPageProcesses();
        await page.locator(".sidebar-item").nth(3).click();
      }
    });
  };
}

describe("a lost WebKitGTK session", { skip: ENGINE !== "webkit" && "WebKitGTK only" }, () => {
  it("runs the test again, once, in a new session", async () => {
    const [runs, notes] = [[], []];
    await runPageTest(env, body(runs, [1]), (n) => notes.push(n));
    assert.deepEqual(runs, [1, 2]);
    assert.equal(notes.length, 1);
    assert.match(notes[0], /^the session was lost \(invalid session id: .*\) under the test, which failed with: .*; it runs again in a new session$/);

    const twice = [];
    await assert.rejects(runPageTest(env, body(twice, [1, 2]), () => {}), /invalid session id/);
    assert.deepEqual(twice, [1, 2], "a second loss stands");
  });

  it("starts the next test in a new session", async () => {
    await env.renew();
    await assert.rejects(withPage(env, { answers: dashboardAnswers() }, killPageProcesses), /invalid session id/);
    const [runs, notes] = [[], []];
    await runPageTest(env, body(runs), (n) => notes.push(n));
    assert.deepEqual(runs, [1]);
    assert.match(notes.join("\n"), /^the session was lost before the test \(invalid session id: .*\): it starts in a new one$/);
  });

  it("lets any other failure stand, in a live session", async () => {
    const runs = [];
    await assert.rejects(
      runPageTest(env, async () => {
        runs.push(1);
        await withPage(env, { answers: dashboardAnswers() }, async ({ page }) => {
          await page.locator(".hub").waitFor();
          assert.equal(await page.locator(".hub").count(), 2);
        });
      }, assert.fail),
      assert.AssertionError,
    );
    assert.deepEqual(runs, [1]);
  });
});
