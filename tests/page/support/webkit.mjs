// WebKitGTK, the engine the program's window runs, driven over WebDriver
// (WebKitWebDriver with MiniBrowser, under a private Xvfb). `WebKitPage` offers
// the part of playwright-core's Page and Locator that the page tests use, so
// the same test files run in both engines.
//
// What differs from Chromium: there is no init-script hook, so the harness
// serves the page with its test scripts inlined ahead of the page's own; the
// console is read from the page (console.error and console.warn calls,
// uncaught errors), not from the engine, so a failed load the engine reports
// on its own is not seen; the backend's host name reaches the stand-in through
// a loopback proxy (the engine follows the proxy variables) instead of a host
// resolver rule.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const DRIVER = process.env.OXEL_WEBKIT_DRIVER || "/usr/bin/WebKitWebDriver";
const BROWSER = process.env.OXEL_WEBKIT_BROWSER || "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
// The driver's answer for a session it no longer has.
export const LOST = "invalid session id";

// ---- Children: Xvfb, the driver, the proxy ----

async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// Xvfb on a display number it picks itself (written to the pipe on fd 3).
function startXvfb(spawnChild, startMs) {
  const child = spawnChild(["Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("Xvfb did not report its display")), startMs);
    let out = "";
    child.stdio[3].on("data", (chunk) => {
      out += chunk;
      if (out.includes("\n")) {
        clearTimeout(timer);
        resolve({ child, display: `:${out.trim()}` });
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended at start (status ${code})`));
    });
  });
}

// The engine's only way out: requests for `host` go to `port` on 127.0.0.1
// (a CONNECT tunnel for https, the request passed on for http); any other
// host is refused, so nothing leaves the machine.
async function startProxy(host, port) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url);
    if (url.hostname !== host) {
      res.writeHead(502).end();
      return;
    }
    const upstream = http.request(
      { host: "127.0.0.1", port, method: req.method, path: url.pathname + url.search, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on("error", () => res.destroy());
    req.pipe(upstream);
  });
  server.on("connect", (req, socket, head) => {
    if (req.url.replace(/:\d+$/, "") !== host) {
      socket.end("HTTP/1.1 502 Bad Gateway\r\n\r\n");
      return;
    }
    const upstream = net.connect(port, "127.0.0.1", () => {
      socket.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      upstream.write(head);
      socket.pipe(upstream).pipe(socket);
    });
    upstream.on("error", () => socket.destroy());
    socket.on("error", () => upstream.destroy());
    socket.on("close", () => upstream.destroy());
    upstream.on("close", () => socket.destroy());
  });
  // Closing ends the connections the browser keeps open, tunnels included.
  const sockets = new Set();
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.once("close", () => sockets.delete(socket));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const close = () => {
    const closed = new Promise((r) => server.close(r));
    for (const socket of sockets) socket.destroy();
    return closed;
  };
  return { url: `http://127.0.0.1:${server.address().port}`, close };
}

async function request(base, method, route, body, timeout) {
  const answer = await fetch(base + route, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeout),
  });
  const reply = await answer.json();
  if (reply.value && reply.value.error) {
    const e = new Error(`${reply.value.error}: ${reply.value.message}`);
    e.code = reply.value.error;
    throw e;
  }
  return reply.value;
}

// Starts Xvfb, the driver and one MiniBrowser session. `backend` ({host,
// port}) routes that host name to the stand-in. MiniBrowser is the driver's
// child: should this process die, Xvfb dies with it and takes the browser's
// display along.
export async function launchWebKit({ spawnChild, startMs, waitMs, backend = null }) {
  for (const file of [DRIVER, BROWSER]) {
    if (!fs.existsSync(file)) throw new Error(`${file} not found (scripts/setup installs webkit2gtk-driver)`);
  }
  const xvfb = await startXvfb(spawnChild, startMs);
  const proxy = backend ? await startProxy(backend.host, backend.port) : null;
  const port = await freePort();
  // No session bus (an address where none listens): the browser would
  // otherwise start one, and an accessibility bus, that outlive the test.
  const env = {
    ...process.env,
    DISPLAY: xvfb.display,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(os.tmpdir(), `oxel-no-bus-${process.pid}`)}`,
    NO_AT_BRIDGE: "1",
    GIO_USE_PROXY_RESOLVER: "libproxy",
    no_proxy: "127.0.0.1,localhost",
  };
  if (proxy) Object.assign(env, { http_proxy: proxy.url, https_proxy: proxy.url });
  else env.http_proxy = env.https_proxy = "http://127.0.0.1:9"; // refused at once
  const driver = spawnChild([DRIVER, `--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "inherit"] });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + startMs;
  for (;;) {
    try {
      if ((await request(base, "GET", "/status", undefined, 1000)).ready) break;
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline || driver.exitCode !== null) throw new Error("WebKitWebDriver did not start");
    await new Promise((r) => setTimeout(r, 20));
  }
  const session = await request(base, "POST", "/session", {
    capabilities: {
      alwaysMatch: {
        acceptInsecureCerts: true,
        timeouts: { script: waitMs, pageLoad: startMs, implicit: 0 },
        "webkitgtk:browserOptions": { binary: BROWSER, args: ["--automation"] },
      },
    },
  }, startMs);
  const stop = (child) =>
    new Promise((r) => {
      if (child.exitCode !== null || child.signalCode !== null) return r();
      child.once("exit", r);
      child.kill("SIGTERM");
      setTimeout(() => child.kill("SIGKILL"), 5000).unref();
    });
  const sessionBase = `${base}/session/${session.sessionId}`;
  return {
    newPage: async (viewport) => {
      const page = new WebKitPage(sessionBase, startMs, waitMs);
      await page.setViewportSize(viewport);
      return page;
    },
    // Why the session is gone ("" while it is not): the driver or Xvfb ended,
    // or the driver no longer knows it (the browser, or the process of its page,
    // died). A driver that is only slow to answer is not taken for gone.
    lost: async () => {
      for (const [name, child] of [["WebKitWebDriver", driver], ["Xvfb", xvfb.child]]) {
        if (child.exitCode !== null || child.signalCode !== null) return `${name} ended (${child.exitCode ?? child.signalCode})`;
      }
      try {
        await request(base, "GET", `/session/${session.sessionId}/window`, undefined, startMs);
        return "";
      } catch (e) {
        return e.code === LOST ? e.message : "";
      }
    },
    close: async () => {
      await request(base, "DELETE", `/session/${session.sessionId}`, undefined, startMs).catch(() => {});
      await stop(driver);
      await proxy?.close();
      await stop(xvfb.child);
    },
  };
}

// ---- Finding elements in the page ----

// Runs in the page: the elements the steps lead to, in document order.
function resolveSteps(steps, roots = [document]) {
  const normal = (s) => (s ?? "").replace(/\s+/g, " ").trim();
  const matches = (m, text) => (m.re !== undefined ? new RegExp(m.re, m.flags).test(text) : normal(text).toLowerCase().includes(normal(m.str).toLowerCase()));
  const ordered = (els) => [...new Set(els)].sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
  const inside = (root) => [...(root === document ? [document.body] : [root]), ...root.querySelectorAll(root === document ? "body *" : "*")];
  const skipped = (el) => ["SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE"].includes(el.tagName);
  let set = roots;
  for (const step of steps) {
    if (step.css !== undefined) {
      set = ordered(set.flatMap((root) => [...root.querySelectorAll(step.css)]));
      if (step.hasText) set = set.filter((el) => matches(step.hasText, el.textContent));
    } else if (step.text) {
      // The innermost elements whose text matches.
      const hit = (el) => !skipped(el) && matches(step.text, el.textContent);
      set = ordered(set.flatMap(inside).filter((el) => hit(el) && ![...el.children].some(hit)));
    } else if (step.role) {
      const buttons = "button, input[type=button], input[type=submit], [role=button]";
      set = ordered(set.flatMap((root) => [...root.querySelectorAll(buttons)])).filter(
        (el) => !step.name || matches(step.name, el.getAttribute("aria-label") ?? (el.value && el.tagName === "INPUT" ? el.value : el.textContent)),
      );
    } else if (step.nth !== undefined) {
      const el = set.at(step.nth);
      set = el ? [el] : [];
    } else if (step.has || step.hasText) {
      set = set.filter((el) => (!step.has || resolveSteps(step.has, [el]).length > 0) && (!step.hasText || matches(step.hasText, el.textContent)));
    }
  }
  return set;
}

const matcher = (text) => (text instanceof RegExp ? { re: text.source, flags: text.flags } : { str: String(text) });

// Chrome's key names, as WebDriver's key codes.
const KEYS = {
  Enter: "\uE007", Tab: "\uE004", Escape: "\uE00C", Backspace: "\uE003", Delete: "\uE017", Home: "\uE011", End: "\uE010",
  ArrowLeft: "\uE012", ArrowUp: "\uE013", ArrowRight: "\uE014", ArrowDown: "\uE015", Space: " ",
};

class Locator {
  constructor(page, steps) {
    this.page = page;
    this.steps = steps;
  }

  toString() {
    return JSON.stringify(this.steps);
  }

  locator(css, options = {}) {
    return new Locator(this.page, [...this.steps, { css, hasText: options.hasText === undefined ? undefined : matcher(options.hasText) }]);
  }

  getByText(text) {
    return new Locator(this.page, [...this.steps, { text: matcher(text) }]);
  }

  getByRole(role, { name } = {}) {
    if (role !== "button") throw new Error(`getByRole(${role}) is not offered in WebKitGTK`);
    return new Locator(this.page, [...this.steps, { role, name: name === undefined ? undefined : matcher(name) }]);
  }

  filter({ has, hasText }) {
    return new Locator(this.page, [...this.steps, { has: has?.steps, hasText: hasText === undefined ? undefined : matcher(hasText) }]);
  }

  nth(n) {
    return new Locator(this.page, [...this.steps, { nth: n }]);
  }

  first() {
    return this.nth(0);
  }

  last() {
    return this.nth(-1);
  }

  // Runs fn(elements, arg) in the page, on every element found (no wait).
  all(fn, arg) {
    return this.page.run(
      `const resolveSteps = ${resolveSteps}; return (${fn})(resolveSteps(arguments[0]), arguments[1]);`,
      [this.steps, arg === undefined ? null : arg],
    );
  }

  // Waits for exactly one element that passes `state` ("attached", "visible",
  // "enabled"), then runs fn(element, arg) in the page.
  async one(fn, arg, state = "attached") {
    const probe = `const resolveSteps = ${resolveSteps};
      const els = resolveSteps(arguments[0]);
      if (els.length !== 1) return { count: els.length };
      const el = els[0];
      const box = el.getBoundingClientRect();
      const visible = box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== "hidden";
      const ready = arguments[2] === "attached" || (visible && (arguments[2] === "visible" || !el.disabled));
      return ready ? { count: 1, value: (${fn})(el, arguments[1]) } : { count: 1, waiting: true };`;
    let last;
    await this.page.until(async () => {
      last = await this.page.run(probe, [this.steps, arg === undefined ? null : arg, state]);
      if (last.count > 1) throw new Error(`strict mode violation: ${this} matches ${last.count} elements`);
      return last.count === 1 && !last.waiting;
    }, () => `${this} ${state} (${last?.count ?? 0} found)`, { rethrow: /strict mode|javascript error/ });
    return last.value;
  }

  count() {
    return this.all((els) => els.length);
  }

  waitFor({ state = "visible" } = {}) {
    return this.one(() => null, undefined, state);
  }

  textContent() {
    return this.one((el) => el.textContent);
  }

  allTextContents() {
    return this.all((els) => els.map((el) => el.textContent));
  }

  inputValue() {
    return this.one((el) => el.value);
  }

  getAttribute(name) {
    return this.one((el, n) => el.getAttribute(n), name);
  }

  isDisabled() {
    return this.one((el) => Boolean(el.disabled));
  }

  evaluate(fn, arg) {
    return this.one(fn, arg);
  }

  evaluateAll(fn, arg) {
    return this.all(fn, arg);
  }

  focus() {
    return this.one((el) => el.focus());
  }

  boundingBox() {
    return this.one((el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
  }

  // A click in the middle of the element, as the pointer gives it (retried
  // while something else lies over it).
  async click() {
    await this.page.until(async () => {
      const el = await this.one((e) => {
        e.scrollIntoView({ block: "center", inline: "center" });
        return e;
      }, undefined, "enabled");
      try {
        await this.page.command("POST", `/element/${el[ELEMENT]}/click`, {});
        return true;
      } catch (e) {
        if (/intercepted|not interactable|stale/.test(e.code)) return false;
        throw e;
      }
    }, () => `a click on ${this}`, { rethrow: /./ });
  }

  // Replaces the field's text as typing would (maxlength applies).
  fill(value) {
    return this.one(
      (el, v) => {
        el.focus();
        el.select?.();
        document.execCommand(v === "" ? "delete" : "insertText", false, v);
      },
      value,
      "enabled",
    );
  }

  async press(key) {
    await this.focus();
    await this.page.keys(key);
  }

  // Chooses the option of that value (or else that text), as a pick from the list does.
  selectOption(value) {
    return this.one(
      (el, v) => {
        const option = [...el.options].find((o) => o.value === v) ?? [...el.options].find((o) => o.label === v);
        if (!option) throw new Error(`no option ${v}`);
        el.value = option.value;
        el.dispatchEvent(new Event("input", { bubbles: true }));
        el.dispatchEvent(new Event("change", { bubbles: true }));
      },
      value,
      "enabled",
    );
  }
}

export class WebKitPage {
  constructor(base, startMs, waitMs) {
    this.base = base;
    this.startMs = startMs;
    this.waitMs = waitMs;
    this.queue = Promise.resolve();
    this.pointer = { x: 0, y: 0 };
    this.mouse = {
      move: (x, y, { steps = 1 } = {}) => {
        const from = this.pointer;
        const moves = Array.from({ length: steps }, (_, i) => ({
          type: "pointerMove",
          origin: "viewport",
          x: Math.round(from.x + ((x - from.x) * (i + 1)) / steps),
          y: Math.round(from.y + ((y - from.y) * (i + 1)) / steps),
        }));
        this.pointer = { x, y };
        return this.pointerActions(moves);
      },
      down: () => this.pointerActions([{ type: "pointerDown", button: 0 }]),
      up: () => this.pointerActions([{ type: "pointerUp", button: 0 }]),
      click: async (x, y) => {
        await this.mouse.move(x, y);
        await this.pointerActions([{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }]);
      },
    };
  }

  // One driver command at a time, in the order they were asked.
  command(method, route, body) {
    const next = this.queue.then(() => request(this.base, method, route, body, this.startMs));
    this.queue = next.catch(() => {});
    return next;
  }

  // Runs a script body in the page (its promise awaited), with `args`.
  run(body, args = []) {
    return this.command("POST", "/execute/sync", { script: body, args });
  }

  async until(probe, message, { timeout = this.waitMs, rethrow } = {}) {
    const deadline = Date.now() + timeout;
    let error;
    for (;;) {
      try {
        if (await probe()) return;
      } catch (e) {
        if (e.code === LOST || rethrow?.test(e.message)) throw e;
        error = e;
      }
      if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms: ${message()}${error ? ` (${error.message})` : ""}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  pointerActions(actions) {
    return this.command("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
  }

  keys(key) {
    const value = KEYS[key] ?? key;
    return this.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value }, { type: "keyUp", value }] }] });
  }

  // The window's outer size, so that the page gets exactly `viewport`.
  async setViewportSize({ width, height }) {
    await this.command("POST", "/window/rect", { width, height });
    const [w, h] = await this.run("return [innerWidth, innerHeight]");
    await this.command("POST", "/window/rect", { width: 2 * width - w, height: 2 * height - h });
  }

  setDefaultTimeout(ms) {
    this.waitMs = ms;
  }

  goto(url) {
    return this.command("POST", "/url", { url });
  }

  title() {
    return this.command("GET", "/title");
  }

  evaluate(fn, arg) {
    return this.run(`return (${fn})(arguments[0]);`, [arg === undefined ? null : arg]);
  }

  locator(css, options) {
    return new Locator(this, []).locator(css, options);
  }

  getByText(text) {
    return new Locator(this, []).getByText(text);
  }

  getByRole(role, options) {
    return new Locator(this, []).getByRole(role, options);
  }

  async screenshot({ path: file }) {
    fs.writeFileSync(file, Buffer.from(await this.command("GET", "/screenshot"), "base64"));
  }

  // What the page logged since the last call (see installConsoleTrap).
  takeConsole() {
    return this.run("const log = window.__console; return log ? log.splice(0) : [];");
  }
}
