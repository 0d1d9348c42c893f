// The native side's bridge, injected by the shell. Outside the shell (a plain
// browser) there is none, and every call rejects.

export function invoke(command, args = {}) {
  const bridge = window.__OXEL__;
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject(new Error("no native bridge"));
  }
  // A bridge that throws instead of rejecting still ends in a rejection.
  return Promise.resolve().then(() => bridge.invoke(command, args));
}
