#!/usr/bin/env node
// The built page's weight and its first render.
//
//   node bench/page_bench.mjs [build dir] [--loads N] [--gate-row]     (defaults: build, 30)
//
// Sizes: the script and the stylesheet, raw and with brotli at quality 11.
// First render: headless Chromium loads the page over 127.0.0.1, with a bridge
// that answers get_auth with null at once; the time is from navigation start
// to the login form's e-mail field in the document. The reference is a bare
// React 18 page, built here with the same Vite, that shows one e-mail field
// after one get_auth call through the same bridge. The two are loaded in
// turns (which goes first changes every round), each in a fresh browser
// context; the medians (and spread) of N loads each, then N reloads of the
// page in one tab. --gate-row prints the ratio as a row of the gates' table
// last, and exits 2 when it is over the goal. Needs the build's page and the
// page tests' packages (cmake --build <dir>).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

const args = process.argv.slice(2);
const loadsAt = args.indexOf("--loads");
const loads = loadsAt >= 0 ? Number(args.splice(loadsAt, 2)[1]) : 30;
const gateAt = args.indexOf("--gate-row");
const gateRow = gateAt >= 0 && Boolean(args.splice(gateAt, 1));
const GOAL = 1.2;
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

function median(times) {
  const t = [...times].sort((a, b) => a - b);
  return t.length % 2 ? t[(t.length - 1) / 2] : (t[t.length / 2 - 1] + t[t.length / 2]) / 2;
}

function summary(times) {
  const t = [...times].sort((a, b) => a - b);
  const p90 = t[Math.min(t.length - 1, Math.floor(0.9 * t.length))];
  return `median ${median(t).toFixed(1)} ms (min ${t[0].toFixed(1)}, p90 ${p90.toFixed(1)}, max ${t.at(-1).toFixed(1)})`;
}

async function loginFormAt(page, url) {
  await page.goto(url);
  return (await page.waitForFunction(() => window.__loginFormAt, null, { timeout: 10_000 })).jsonValue();
}

// The reference: React 18 and the same bridge, one call, one field.
const BARE_MAIN = `import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
function Bare() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    window.__OXEL__.invoke("get_auth", {}).then(() => setShown(true), () => setShown(true));
  }, []);
  return shown ? <input type="email" /> : null;
}
createRoot(document.getElementById("root")).render(<Bare />);
`;

async function buildBarePage() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "oxel-bare-page-"));
  fs.symlinkSync(path.join(build, "ui/node_modules"), path.join(work, "node_modules"));
  fs.writeFileSync(path.join(work, "index.html"), `<!doctype html><html lang="fr"><head><meta charset="UTF-8" /><link rel="icon" href="data:," /><title>bare</title></head><body><div id="root"></div><script type="module" src="/main.jsx"></script></body></html>`);
  fs.writeFileSync(path.join(work, "main.jsx"), BARE_MAIN);
  const { build: vite } = await import(path.join(build, "ui/node_modules/vite/dist/node/index.js"));
  await vite({
    root: work,
    configFile: false,
    logLevel: "warn",
    oxc: { jsx: { runtime: "automatic" } },
    build: { outDir: path.join(work, "dist"), modulePreload: { polyfill: false }, reportCompressedSize: false },
  });
  return { dir: path.join(work, "dist"), remove: () => fs.rmSync(work, { recursive: true, force: true }) };
}

async function tab(browser) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(markLoginForm);
  await context.addInitScript(installFakeBridge);
  return { context, page: await context.newPage() };
}

const bare = await buildBarePage();
const server = await servePage();
const bareServer = await servePage(bare.dir);
const browser = await launchBrowser();
const setup = encodeURIComponent(JSON.stringify({ answers: { get_auth: { value: null } }, failListen: [] }));
const pages = { oxel: `${server.url}?fake=${setup}`, bare: `${bareServer.url}?fake=${setup}` };
// Cold: a fresh context each time, so nothing compiled or cached is kept
// (the program loads its page once per run). Warm: reloads in one tab.
const cold = { oxel: [], bare: [] };
const warm = [];
try {
  // One untimed load of each first.
  for (let i = -1; i < loads; i++) {
    for (const which of i % 2 ? ["oxel", "bare"] : ["bare", "oxel"]) {
      const { context, page } = await tab(browser);
      const at = await loginFormAt(page, pages[which]);
      if (i >= 0) cold[which].push(at);
      await context.close();
    }
  }
  const { context, page } = await tab(browser);
  await loginFormAt(page, pages.oxel);
  for (let i = 0; i < loads; i++) warm.push(await loginFormAt(page, `${pages.oxel}&load=${i}`));
  await context.close();
} finally {
  await browser.close();
  await server.close();
  await bareServer.close();
  bare.remove();
}
const ratio = median(cold.oxel) / median(cold.bare);
console.log(`navigation start to the login form, ${loads} loads each:`);
console.log(`  fresh context: ${summary(cold.oxel)}`);
console.log(`  bare React page, fresh context: ${summary(cold.bare)}`);
console.log(`  ratio of the medians: ${ratio.toFixed(3)} (goal <= ${GOAL})`);
console.log(`  reload:        ${summary(warm)}`);
console.log(`load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
if (gateRow) {
  const cell = (v, w) => String(v).padStart(w);
  const pass = ratio <= GOAL;
  console.log(
    `${"first render vs bare React page, median ms".padEnd(62)} ${cell(median(cold.oxel).toFixed(1), 10)} ${cell(median(cold.bare).toFixed(1), 10)} ${cell(ratio.toFixed(3), 7)} ${cell(`ratio <= ${GOAL}`, 14)}  ${(pass ? "PASS" : "FAIL").padEnd(12)} fresh Chromium contexts, in turns`,
  );
  process.exitCode = pass ? 0 : 2;
}
