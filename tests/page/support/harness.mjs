// The page tests' support: the built page served over 127.0.0.1, headless
// Chromium driven by playwright-core, a scripted bridge in the page, the
// stand-in backend, and a guard that fails a test on any console error or
// page error. Every child (the browser, the stand-in) is started so that the
// kernel kills it when this process dies, however it dies.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import tls from "node:tls";
import { it as nodeIt } from "node:test";
import { fileURLToPath } from "node:url";
import { installFakeBridge, installAudioSpy, installConsoleTrap } from "./page_scripts.mjs";
import { LOST, launchWebKit } from "./webkit.mjs";

function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the page tests through ctest (tests/page/CMakeLists.txt).`);
  return value;
}

const require = createRequire(path.join(setting("OXEL_PAGE_TEST_MODULES"), "noop.js"));
const { chromium } = require("playwright-core");

export const PAGE_DIR = setting("OXEL_PAGE_DIR");
export const SERVER_URL = setting("OXEL_SERVER_URL").replace(/\/+$/, "");
// The engine the tests run in: "chromium" (headless, playwright-core) or
// "webkit" (WebKitGTK under Xvfb, over WebDriver: the program's own engine).
export const ENGINE = process.env.OXEL_PAGE_ENGINE || "chromium";
if (!["chromium", "webkit"].includes(ENGINE)) throw new Error(`OXEL_PAGE_ENGINE must be chromium or webkit, not ${ENGINE}`);
export const SHOTS_DIR = path.join(setting("OXEL_PAGE_SHOTS"), ENGINE === "webkit" ? "webkit" : "");
const CHROMIUM = process.env.OXEL_CHROMIUM || "/usr/bin/chromium";
const CHILD_WRAPPER = path.join(path.dirname(fileURLToPath(import.meta.url)), "child");

// Bounds of every wait.
export const WAIT_MS = 10_000;
const START_MS = 20_000;

// ---- Waiting on conditions ----

// Polls `probe` until it returns a truthy value (returned), or fails after
// `timeout` (at once when the browser's session is lost). `message` may be a
// function, read when it fails.
export async function until(probe, message, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      if (e?.code === LOST) throw e;
      last = e;
    }
    if (Date.now() > deadline) {
      const what = typeof message === "function" ? message() : message;
      throw new Error(`timed out after ${timeout} ms: ${what} (last: ${describe(last)})`);
    }
    await new Promise((r) => setTimeout(r, 10));
  }
}

function describe(value) {
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

// Waits until the locator's text equals `text` (or matches it, for a RegExp).
export async function expectText(locator, text, timeout = WAIT_MS) {
  let seen;
  await until(
    async () => {
      seen = (await locator.count()) === 1 ? await locator.textContent() : `(${await locator.count()} elements)`;
      return text instanceof RegExp ? text.test(seen) : seen === text;
    },
    () => `text ${text} (seen ${JSON.stringify(seen)})`,
    timeout,
  );
}

// Lets the page finish what it was given: pending answers and events are
// handled and drawn by the second frame from now. For checks that nothing changed.
export function settle(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
}

export async function expectCount(locator, n, timeout = WAIT_MS) {
  await until(async () => (await locator.count()) === n, `${n} elements of ${locator}`, timeout);
}

// ---- Children ----

// A child that dies with this process (the wrapper sets the parent-death signal).
function spawnChild(argv, options = {}) {
  return spawn(CHILD_WRAPPER, argv, { stdio: ["ignore", "pipe", "inherit"], ...options });
}

// The stand-in on a free loopback port (or `port`), with its scripting hook.
export async function startStandin({ port = 0, args = [] } = {}) {
  const child = spawnChild([setting("OXEL_STANDIN"), "--port", String(port), ...args]);
  const bound = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the stand-in did not print its port")), START_MS);
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const line = out.split("\n");
      if (line.length > 1) {
        clearTimeout(timer);
        resolve(Number(line[0]));
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the stand-in ended at start (status ${code})`));
    });
  });
  const base = `http://127.0.0.1:${bound}`;
  const call = async (method, route, body, headers = {}) => {
    const answer = await fetch(base + route, {
      method,
      headers: { "Content-Type": "application/json", ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(WAIT_MS),
    });
    const text = await answer.text();
    if (!answer.ok) throw new Error(`${method} ${route}: ${answer.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    port: bound,
    base,
    token: "standin-token",
    post: (route, body) => call("POST", route, body, { Authorization: "Bearer standin-token" }),
    script: (answer) => call("POST", "/_script", answer),
    reset: () => call("POST", "/_reset", {}),
    requests: () => call("GET", "/_requests"),
    stop: () => stopChild(child),
  };
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await ended;
  clearTimeout(timer);
}

// ---- The page over 127.0.0.1 ----

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// `inline`: a script put ahead of the page's own in index.html.
export async function servePage(dir = PAGE_DIR, { inline = "" } = {}) {
  if (!fs.existsSync(path.join(dir, "index.html"))) throw new Error(`no built page in ${dir}: build oxel_page first`);
  const server = http.createServer((req, res) => {
    const route = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.normalize(path.join(dir, route === "/" ? "index.html" : route));
    if (!file.startsWith(dir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
    if (inline && file.endsWith("index.html")) res.end(fs.readFileSync(file, "utf8").replace("<head>", `<head><script>${inline}</script>`));
    else fs.createReadStream(file).pipe(res);
  });
  const port = await listen(server, 0);
  return { url: `http://127.0.0.1:${port}/`, close: () => closeServer(server) };
}

// Listens on 127.0.0.1 and keeps its connections, so that closing it can end
// them: a connection the browser left open never holds the test up.
function listen(server, port) {
  server.sockets = new Set();
  server.on("connection", (socket) => {
    server.sockets.add(socket);
    socket.once("close", () => server.sockets.delete(socket));
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server.address().port));
  });
}

function closeServer(server) {
  const closed = new Promise((r) => server.close(() => r()));
  for (const socket of server.sockets) socket.destroy();
  return closed;
}

// Waits for `promise`, at most `ms`; then goes on (a step of the tidying up
// that hangs must not hang the test: the children die with this process).
function bounded(promise, ms, what) {
  let timer;
  const late = new Promise((r) => {
    timer = setTimeout(() => {
      console.warn(`${what} did not end within ${ms} ms; going on`);
      r();
    }, ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// ---- The backend address built into the page, brought to the stand-in ----

function isIpLiteral(host) {
  return net.isIP(host.replace(/^\[|\]$/g, "")) !== 0;
}

function defaultPort(url) {
  return Number(url.port || (url.protocol === "https:" ? 443 : 80));
}

// A TLS front that passes every connection on to `port` (the stand-in speaks plain HTTP).
async function tlsFront(host, port, listenPort) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "oxel-page-tls-"));
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  const san = isIpLiteral(host) ? `IP:${host.replace(/^\[|\]$/g, "")}` : `DNS:${host}`;
  execFileSync(
    "openssl",
    ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
     "-subj", `/CN=${host}`, "-addext", `subjectAltName=${san}`, "-keyout", key, "-out", cert],
    { stdio: "ignore", timeout: START_MS },
  );
  const server = tls.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (socket) => {
    const upstream = net.connect(port, "127.0.0.1");
    socket.pipe(upstream).pipe(socket);
    socket.on("error", () => upstream.destroy());
    upstream.on("error", () => socket.destroy());
    socket.on("close", () => upstream.destroy());
    upstream.on("close", () => socket.destroy());
  });
  fs.rmSync(dir, { recursive: true, force: true });
  const bound = await listen(server, listenPort);
  return { port: bound, close: () => closeServer(server) };
}

// The stand-in, reached by the browser at the page's own backend address:
// its host is resolved to 127.0.0.1 (with a TLS front for https). An address
// on a loopback IP is served on that very port.
export async function backendAtServerUrl() {
  const url = new URL(SERVER_URL);
  const ipHost = isIpLiteral(url.hostname);
  const https = url.protocol === "https:";
  const fixedPort = ipHost ? defaultPort(url) : 0;
  const standin = await startStandin({ port: https ? 0 : fixedPort });
  const front = https ? await tlsFront(url.hostname, standin.port, fixedPort) : null;
  const port = front ? front.port : standin.port;
  return {
    standin,
    hostRules: ipHost ? [] : [`MAP ${url.hostname} 127.0.0.1:${port}`],
    route: ipHost ? null : { host: url.hostname, port },
    https,
    close: async () => {
      await front?.close();
      await standin.stop();
    },
  };
}

// ---- The browser ----

export async function launchBrowser({ hostRules = [] } = {}) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium not found at ${CHROMIUM} (scripts/setup installs it)`);
  // Nothing leaves the machine: every other host name resolves to nothing.
  const rules = [...hostRules, "MAP * ~NOTFOUND", "EXCLUDE 127.0.0.1"].join(",");
  return chromium.launch({
    executablePath: CHILD_WRAPPER,
    env: { ...process.env, OXEL_CHILD_PROGRAM: CHROMIUM },
    headless: true,
    timeout: START_MS,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--host-resolver-rules=${rules}`,
    ],
  });
}

// ---- One page under test ----

// The main window's size.
export const VIEWPORT = { width: 960, height: 680 };

// Opens the page with the scripted bridge (`answers`: command -> outcome, see
// page_scripts.mjs; `watch`: selectors whose showings the bridge records, see
// Bridge.shown), runs `body({ page, bridge, errors, warnings })`, then
// fails when the page logged a console error or threw, other than those
// matching `allowErrors`. `bridge: false` opens it as in a plain browser.
// The suite's one tab is reused: each test loads the page anew in it, with its
// bridge's set-up in the address (which the page itself never reads).
export async function withPage(env, options, body) {
  const { answers = {}, failListen = [], watch = [], bridge: withBridge = true, allowErrors = [] } = options;
  const { page } = env;
  const errors = [];
  const warnings = [];
  env.sink = { errors, warnings };
  try {
    const query = withBridge ? `?fake=${encodeURIComponent(JSON.stringify({ answers, failListen, watch }))}` : "";
    await page.goto(env.pageUrl + query);
    // WebKitGTK: the console is read while the test runs, for tests that wait on it.
    const reader = ENGINE === "webkit" ? consoleReader(page, env.sink) : null;
    try {
      await body({ page, bridge: withBridge ? new Bridge(page) : null, errors, warnings });
      // The page is still whole: something is drawn in the root.
      const drawn = await page.evaluate(() => document.getElementById("root")?.childElementCount ?? 0);
      if (drawn === 0) errors.push("the page went blank");
    } finally {
      await reader?.stop();
    }
  } finally {
    // Nothing of this test's page reaches the next one.
    await page.goto("about:blank");
    env.sink = null;
  }
  const unexpected = errors.filter((e) => !allowErrors.some((re) => re.test(e)));
  if (unexpected.length) throw new Error(`the page reported errors:\n${unexpected.join("\n")}`);
}

// The test's hand on the scripted bridge inside the page.
class Bridge {
  constructor(page) {
    this.page = page;
  }

  // Sets how later calls of `command` end: {value}, {error}, {hold: true} or
  // {sequence: [outcome...]} (the last one repeats).
  answer(command, outcome) {
    return this.page.evaluate(([c, o]) => window.__fake.setAnswer(c, o), [command, outcome]);
  }

  // The argument objects of the calls of `command` so far, oldest first.
  calls(command) {
    return this.page.evaluate((c) => window.__fake.calls.filter((x) => c === undefined || x.command === c).map((x) => x.args), command);
  }

  commands() {
    return this.page.evaluate(() => window.__fake.calls.map((x) => x.command));
  }

  // Commands and "listen <event>" entries, in the order the page made them.
  log() {
    return this.page.evaluate(() => [...window.__fake.log]);
  }

  // Waits for the `n`th call of `command` and returns its arguments.
  async waitForCall(command, n = 1) {
    const calls = await until(async () => {
      const seen = await this.calls(command);
      return seen.length >= n && seen;
    }, `call #${n} of ${command}`);
    return calls[n - 1];
  }

  // Ends the oldest held call of `command`: {value} or {error}.
  async release(command, outcome = { value: null }) {
    await until(() => this.page.evaluate((c) => window.__fake.heldCount(c) > 0, command), `a held call of ${command}`);
    await this.page.evaluate(([c, o]) => window.__fake.release(c, o), [command, outcome]);
  }

  // The texts shown by the elements of a watched `selector`, oldest first: one
  // for each time an element came to match it, one more for each change of its
  // text while it matched.
  shown(selector) {
    return this.page.evaluate((s) => {
      if (!window.__fake.shown[s]) throw new Error(`${s} is not watched`);
      return window.__fake.shown[s];
    }, selector);
  }

  // Waits for the `n`th showing of `selector` and returns them all.
  waitForShown(selector, n = 1) {
    return until(async () => {
      const seen = await this.shown(selector);
      return seen.length >= n && seen;
    }, `showing #${n} of ${selector}`);
  }

  listeners(event) {
    return this.page.evaluate((e) => window.__fake.listenerCount(e), event);
  }

  // Sends an event to the page's listeners, once at least one is in place
  // (unless `whenNone`, which sends it to whoever listens: maybe nobody).
  async emit(event, payload, { whenNone = false } = {}) {
    if (!whenNone) await until(async () => (await this.listeners(event)) > 0, `a listener of ${event}`);
    return this.page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
  }
}

// The scripts the page gets ahead of its own, as one inline script.
const INLINE_SCRIPTS = [installConsoleTrap, installAudioSpy, installFakeBridge].map((f) => `(${f})();`).join("\n");

// The file's suite (see pageSuite), for `it`.
let suite = null;

// Registers the file's shared set-up: the page server and one browser (and,
// with `backend`, the stand-in, reset before each test). Its tests are
// declared with this file's `it`.
export function pageSuite({ before, after }, { backend = false } = {}) {
  if (suite) throw new Error("one pageSuite for each test file");
  const env = {};
  suite = env;
  const hook = { timeout: 3 * START_MS };
  const openWebKit = async () => {
    env.browser = await launchWebKit({ spawnChild, startMs: START_MS, waitMs: WAIT_MS, backend: env.backend?.route });
    env.page = await env.browser.newPage(VIEWPORT);
  };
  before(async () => {
    fs.mkdirSync(SHOTS_DIR, { recursive: true });
    env.server = await servePage(PAGE_DIR, { inline: ENGINE === "webkit" ? INLINE_SCRIPTS : "" });
    env.pageUrl = env.server.url;
    if (backend) env.backend = await backendAtServerUrl();
    if (ENGINE === "webkit") {
      await openWebKit();
      // A lost session is put aside for a new one; says why it was lost ("" if not).
      env.renew = async () => {
        const why = await env.browser.lost();
        if (!why) return "";
        await bounded(env.browser.close(), START_MS, "the lost session's close");
        await openWebKit();
        return why;
      };
      return;
    }
    env.browser = await launchBrowser({ hostRules: env.backend?.hostRules });
    // The self-signed certificate of the TLS front is accepted.
    env.context = await env.browser.newContext({ viewport: VIEWPORT, ignoreHTTPSErrors: Boolean(env.backend?.https) });
    await env.context.addInitScript(installAudioSpy);
    await env.context.addInitScript(installFakeBridge);
    env.page = await env.context.newPage();
    env.page.setDefaultTimeout(WAIT_MS);
    env.page.on("console", (msg) => {
      if (msg.type() === "error") env.sink?.errors.push(`console: ${msg.text()}`);
      if (msg.type() === "warning") env.sink?.warnings.push(msg.text());
    });
    env.page.on("pageerror", (e) => env.sink?.errors.push(`page error: ${e.message}`));
  }, hook);
  after(async () => {
    if (env.browser) await bounded(env.browser.close(), START_MS, "the browser's close");
    await env.backend?.close();
    await env.server?.close();
  }, hook);
  return env;
}

// node:test's `it`, for the tests of a pageSuite. Each test starts in a live
// session with a fresh stand-in. In WebKitGTK, a test during which the session
// was lost (the browser, or the process of its page, died: the driver no
// longer knows the session) runs once more, from its start, in a new session;
// any other failure stands, and so does a second loss.
export function it(name, ...rest) {
  const fn = rest.pop();
  return nodeIt(name, ...rest, (t) => runPageTest(suite, () => fn(t), (note) => t.diagnostic(note)));
}

// One test of `env`'s suite as `it` runs it; `note` hears of a lost session.
export async function runPageTest(env, fn, note) {
  const attempt = async () => {
    await env.backend?.standin.reset();
    return fn();
  };
  const renew = async () => (env.renew ? env.renew() : "");
  const before = await renew();
  if (before) note(`the session was lost before the test (${before}): it starts in a new one`);
  try {
    return await attempt();
  } catch (e) {
    const why = await renew();
    if (!why) throw e;
    note(`the session was lost (${why}) under the test, which failed with: ${e.message}; it runs again in a new session`);
    return attempt();
  }
}

// WebKitGTK: the console the page trapped, brought into the test's lists.
async function readConsole(page, sink) {
  for (const { type, text } of await page.takeConsole()) {
    if (type === "error") sink.errors.push(`console: ${text}`);
    else if (type === "warning") sink.warnings.push(text);
    else sink.errors.push(`page error: ${text}`);
  }
}

// Reads the console every 50 ms until stopped, then once more. A read is asked
// for only once the last one is done: when the driver is slow, reads asked at a
// fixed pace would queue up ahead of the test's own commands and delay them.
function consoleReader(page, sink) {
  let timer;
  let running = true;
  const next = () => {
    timer = setTimeout(() => readConsole(page, sink).catch(() => {}).finally(() => running && next()), 50);
  };
  next();
  return {
    stop: () => {
      running = false;
      clearTimeout(timer);
      return readConsole(page, sink).catch(() => {});
    },
  };
}

// Keeps a picture of the screen as a test artefact.
export async function shot(page, name) {
  // Transitions (0.15 s to 0.2 s) settle before the picture.
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
  // Two frames, so that the last change is painted (WebKitGTK can otherwise hand
  // over a picture taken before it); at most half a second where none comes.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        requestAnimationFrame(() => requestAnimationFrame(resolve));
        setTimeout(resolve, 500);
      }),
  );
  await page.screenshot({ path: path.join(SHOTS_DIR, `${name}.png`) });
}
