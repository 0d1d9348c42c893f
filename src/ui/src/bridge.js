// The native side's bridge, injected by the shell at document start. Outside
// the shell (a plain browser) there is none, and every call rejects with a text.
import { useEffect, useRef } from "react";

export const NO_BRIDGE_TEXT = "OXEL n'est pas joignable : cette page ne tourne pas dans le programme.";

function bridge() {
  const b = window.__OXEL__;
  return b && typeof b.invoke === "function" && typeof b.listen === "function" ? b : null;
}

// Resolves with the command's JSON answer or rejects with its error (a text).
export function invoke(command, args = {}) {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE_TEXT);
  // A bridge that throws instead of rejecting still ends in a rejection.
  return Promise.resolve().then(() => b.invoke(command, args));
}

// Resolves with the function that removes the listener. The handler gets the
// event's payload only.
export function listen(event, handler) {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE_TEXT);
  return Promise.resolve()
    .then(() => b.listen(event, (e) => handler(e && typeof e === "object" ? e.payload : undefined)))
    .then((unlisten) => (typeof unlisten === "function" ? unlisten : () => {}));
}

// Listens while the component is mounted. The latest `handler` is called, so
// it may read the current state; a listener that cannot be registered is
// simply missing. `onReady` runs once the listener is in place, or once it is
// known that it cannot be.
export function useEvent(event, handler, onReady) {
  const latest = useRef(handler);
  latest.current = handler;
  const ready = useRef(onReady);
  ready.current = onReady;
  useEffect(() => {
    let removed = false;
    let unlisten = null;
    listen(event, (payload) => {
      if (!removed) latest.current(payload);
    })
      .then(
        (stop) => {
          if (removed) safely(stop);
          else unlisten = stop;
        },
        () => {},
      )
      .then(() => {
        if (!removed && ready.current) ready.current();
      });
    return () => {
      removed = true;
      if (unlisten) safely(unlisten);
    };
  }, [event]);
}

function safely(fn) {
  try {
    fn();
  } catch {
    // A listener that cannot be removed is left to the bridge.
  }
}

// A JSON object (not an array, not null).
export function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A rejection shown as it comes when it is a text, else the screen's own text.
export function errorText(error, fallback) {
  return typeof error === "string" ? error : fallback;
}

// Any value as a text, for the places that show whatever came: records and
// arrays as JSON, everything else as the language converts it.
export function asText(value) {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  try {
    if (typeof value === "object" && !(value instanceof Error)) return JSON.stringify(value) ?? "";
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}
