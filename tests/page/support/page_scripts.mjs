// Scripts put into the page before its own (page.addInitScript): each is
// serialised on its own, so it may use nothing from outside itself.

// The scripted native bridge: window.__OXEL__ as the shell injects it, with
// answers set by the test and events played by it, and window.__fake, the
// test's hand on it. An outcome is {value}, {error}, {hold: true} (ended later
// by release) or {sequence: [outcome...]} (one per call, the last repeats).
// {throw: value} makes invoke itself throw. A command without an outcome is
// refused as the native dispatcher does. The set-up ({answers, failListen,
// watch}) comes in the page address's "fake" parameter; without it there is no
// bridge.
export function installFakeBridge() {
  const setup = new URLSearchParams(location.search).get("fake");
  if (setup === null) return;
  const { answers, failListen, watch = [] } = JSON.parse(setup);
  const outcomes = new Map(Object.entries(answers));
  const calls = [];
  // Commands and listener registrations in the order they came.
  const log = [];
  const held = [];
  const listeners = new Map();
  let nextListener = 1;

  function settle(outcome, resolve, reject) {
    if ("error" in outcome) reject(outcome.error);
    else resolve(outcome.value);
  }

  // The class of every element put straight into the root, in order: the screens
  // the page has drawn, the loading view too however briefly it stood.
  const drawn = [];
  // For each watched selector, the text of every element that came to match it
  // (put in, or given the class), and its text again whenever that changed while
  // it matched: a message the page shows for a moment is read after it went.
  const shown = Object.fromEntries(watch.map((selector) => [selector, []]));
  const showing = new Map(watch.map((selector) => [selector, new Map()]));
  const look = () => {
    for (const [selector, before] of showing) {
      const now = new Map([...document.querySelectorAll(selector)].map((el) => [el, el.textContent]));
      for (const [el, text] of now) if (before.get(el) !== text) shown[selector].push(text);
      showing.set(selector, now);
    }
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type !== "childList" || r.target.id !== "root") continue;
      for (const n of r.addedNodes) if (n.nodeType === 1) drawn.push(n.className);
    }
    look();
  }).observe(document, { childList: true, subtree: true, characterData: watch.length > 0, attributes: watch.length > 0 });

  window.__fake = {
    calls,
    log,
    drawn,
    shown,
    setAnswer(command, outcome) {
      outcomes.set(command, outcome);
    },
    heldCount(command) {
      return held.filter((h) => h.command === command).length;
    },
    release(command, outcome) {
      const i = held.findIndex((h) => h.command === command);
      const [call] = held.splice(i, 1);
      settle(outcome, call.resolve, call.reject);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    emit(event, payload) {
      const handlers = [...(listeners.get(event)?.entries() ?? [])];
      for (const [id, handler] of handlers) handler({ event, id, payload });
      return handlers.length;
    },
    // Calls the handlers with `object` in place of the event record.
    emitRaw(event, object) {
      for (const handler of listeners.get(event)?.values() ?? []) handler(object);
    },
  };

  window.__OXEL__ = {
    invoke(command, args) {
      calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      log.push(command);
      let outcome = outcomes.get(command);
      if (outcome && outcome.sequence) outcome = outcome.sequence.length > 1 ? outcome.sequence.shift() : outcome.sequence[0];
      if (!outcome) return Promise.reject(`Command ${command} not found`);
      if ("throw" in outcome) throw outcome.throw;
      return new Promise((resolve, reject) => {
        if (outcome.hold) held.push({ command, resolve, reject });
        else settle(outcome, resolve, reject);
      });
    },
    listen(event, handler) {
      log.push(`listen ${event}`);
      if (failListen.includes(event)) return Promise.reject(`event.listen not allowed for ${event}`);
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(() => listeners.get(event).delete(id));
    },
  };
}

// Counts what the page does with Web Audio: contexts made, clips given to
// the decoder, decoded (and refused), sources started with their buffers' length.
export function installAudioSpy() {
  const spy = { contexts: 0, decoding: 0, decoded: 0, refused: 0, started: [], resumed: 0 };
  window.__audio = spy;
  const Base = window.AudioContext;
  if (!Base) return;
  window.AudioContext = class extends Base {
    constructor(...args) {
      super(...args);
      spy.contexts += 1;
    }
  };
  const proto = window.BaseAudioContext.prototype;
  const decode = proto.decodeAudioData;
  proto.decodeAudioData = function (data, ...rest) {
    spy.decoding += 1;
    return decode.call(this, data, ...rest).then(
      (buffer) => {
        spy.decoded += 1;
        return buffer;
      },
      (e) => {
        spy.refused += 1;
        throw e;
      },
    );
  };
  const resume = Base.prototype.resume;
  Base.prototype.resume = function (...args) {
    spy.resumed += 1;
    return resume.apply(this, args);
  };
  const start = window.AudioBufferSourceNode.prototype.start;
  window.AudioBufferSourceNode.prototype.start = function (...args) {
    spy.started.push({ duration: this.buffer?.duration ?? null, sampleRate: this.buffer?.sampleRate ?? null, state: this.context.state });
    return start.apply(this, args);
  };
}

// Keeps what the page writes to the console as errors and warnings, and its
// uncaught errors, in window.__console (where the engine's own console cannot
// be read).
export function installConsoleTrap() {
  const log = [];
  window.__console = log;
  const one = (a) => {
    if (a instanceof Error) return a.message;
    try {
      return typeof a === "object" && a !== null ? JSON.stringify(a) : String(a);
    } catch {
      return String(a);
    }
  };
  const text = (args) => args.map(one).join(" ");
  for (const [method, type] of [["error", "error"], ["warn", "warning"]]) {
    const original = console[method];
    console[method] = function (...args) {
      log.push({ type, text: text(args) });
      return original.apply(this, args);
    };
  }
  addEventListener("error", (e) => log.push({ type: "pageerror", text: e.message }));
  addEventListener("unhandledrejection", (e) => log.push({ type: "pageerror", text: text([e.reason]) }));
}
