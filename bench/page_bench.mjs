#!/usr/bin/env node
// The built page's weight and its first render.
//
//   node bench/page_bench.mjs [build dir] [--loads N]     (defaults: build, 20)
//
// Sizes: the script and the stylesheet, raw and with brotli at quality 11.
// First render: headless Chromium loads the page over 127.0.0.1 in a fresh
// browser context each time, with a bridge that answers get_auth with null at
// once; the time is from navigation start to the login form's e-mail field in
// the document, the median (and spread) of N loads, each in a fresh browser
// context, then N reloads in one tab. Needs the build's page and the page
// tests' packages (cmake --build <dir>).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

const args = process.argv.slice(2);
const loadsAt = args.indexOf("--loads");
const loads = loadsAt >= 0 ? Number(args.splice(loadsAt, 2)[1]) : 20;
const build = path.resolve(args[0] ?? "build");

function cacheValue(name) {
  const cache = fs.readFileSync(path.join(build, "CMakeCache.txt"), "utf8");
  return cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, "m"))?.[1];
}

process.env.OXEL_PAGE_DIR ??= path.join(build, "page");
process.env.OXEL_PAGE_TEST_MODULES ??= path.join(build, "tests/page/packages/node_modules");
process.env.OXEL_SERVER_URL ??= cacheValue("OXEL_SERVER_URL");
process.env.OXEL_PAGE_SHOTS ??= os.tmpdir();
const { PAGE_DIR, launchBrowser, servePage, VIEWPORT } = await import("../tests/page/support/harness.mjs");
const { installFakeBridge } = await import("../tests/page/support/page_scripts.mjs");

const kB = (n) => `${(n / 1000).toFixed(1)} kB`;
console.log("asset                          raw       brotli -q 11");
for (const file of fs.readdirSync(path.join(PAGE_DIR, "assets")).sort()) {
  const body = fs.readFileSync(path.join(PAGE_DIR, "assets", file));
  const compressed = zlib.brotliCompressSync(body, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } });
  console.log(`${file.padEnd(30)} ${kB(body.length).padStart(9)} ${kB(compressed.length).padStart(12)}`);
}

// The moment the e-mail field enters the document, on the page's clock
// (which starts at navigation start).
function markLoginForm() {
  new MutationObserver((_, observer) => {
    if (document.querySelector("input[type=email]")) {
      window.__loginFormAt = performance.now();
      observer.disconnect();
    }
  }).observe(document, { subtree: true, childList: true });
}

function summary(times) {
  const t = [...times].sort((a, b) => a - b);
  const median = t.length % 2 ? t[(t.length - 1) / 2] : (t[t.length / 2 - 1] + t[t.length / 2]) / 2;
  const p90 = t[Math.min(t.length - 1, Math.floor(0.9 * t.length))];
  return `median ${median.toFixed(1)} ms (min ${t[0].toFixed(1)}, p90 ${p90.toFixed(1)}, max ${t.at(-1).toFixed(1)})`;
}

async function loginFormAt(page, url) {
  await page.goto(url);
  return (await page.waitForFunction(() => window.__loginFormAt, null, { timeout: 10_000 })).jsonValue();
}

async function tab(browser) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(markLoginForm);
  await context.addInitScript(installFakeBridge);
  return { context, page: await context.newPage() };
}

const server = await servePage();
const browser = await launchBrowser();
const setup = encodeURIComponent(JSON.stringify({ answers: { get_auth: { value: null } }, failListen: [] }));
const url = `${server.url}?fake=${setup}`;
// Cold: a fresh context each time, so nothing compiled or cached is kept
// (the program loads its page once per run). Warm: reloads in one tab.
const cold = [];
const warm = [];
try {
  for (let i = 0; i < loads; i++) {
    const { context, page } = await tab(browser);
    cold.push(await loginFormAt(page, url));
    await context.close();
  }
  const { context, page } = await tab(browser);
  await loginFormAt(page, url);
  for (let i = 0; i < loads; i++) warm.push(await loginFormAt(page, `${url}&load=${i}`));
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
console.log(`navigation start to the login form, ${loads} loads each:`);
console.log(`  fresh context: ${summary(cold)}`);
console.log(`  reload:        ${summary(warm)}`);
console.log(`load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
