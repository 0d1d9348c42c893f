/*
 * Holds the script injected into the page that builds window.__OXEL__, the page side of the native
 * bridge. A call parks its resolve and reject in pending under a fresh id and posts {id, kind,
 * name, args} to the oxel message handler; _settle later takes that entry out, so a second settle
 * for the same id does nothing. listen keeps its handler under the id that the event:listen
 * operation resolves with, and _emit reaches only ids still held whose event matches. The object
 * is frozen on a non-writable, non-configurable property, and the script stops early when __OXEL__
 * already exists, so running it twice leaves the first bridge in place.
 */
#include "platform/linux/bridge_script.h"

namespace oxel {

namespace {

// Calls go out as {id, kind, name, args}, args being the JSON text of the
// argument value (absent for none), through the "oxel" message handler. The
// native side answers through _settle(id, ok, value) and delivers events
// through _emit(event, listenerIds, payload).
constexpr const char kScript[] = R"js((function () {
  'use strict';
  if (window.__OXEL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.oxel;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const errorText = (error) =>
    typeof error === 'string' ? error : error && error.message ? String(error.message) : String(error);

  function call(kind, name, args) {
    return new Promise((resolve, reject) => {
      let body;
      try {
        body = args === undefined ? undefined : JSON.stringify(args);
      } catch (error) {
        reject(errorText(error));
        return;
      }
      if (args !== undefined && body === undefined) {
        reject('arguments must be a JSON object');
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage({ id, kind, name: String(name), args: body });
      } catch (error) {
        pending.delete(id);
        reject(errorText(error));
      }
    });
  }

  const invoke = (command, args) => call('command', command, args);
  const operation = (name, args) => call('operation', name, args);

  function listen(event, handler) {
    return operation('event:listen', { event, target: { kind: 'Any' } }).then((id) => {
      listeners.set(id, { event, handler });
      // Removed here at once, so that no event reaches it after the call.
      return () => {
        listeners.delete(id);
        return operation('event:unlisten', { event, id });
      };
    });
  }

  function settle(id, ok, value) {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (ok) entry.resolve(value);
    else entry.reject(value);
  }

  function emit(event, ids, payload) {
    for (const id of ids) {
      const listener = listeners.get(id);
      if (!listener || listener.event !== event) continue;
      try {
        listener.handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__OXEL__', {
    value: Object.freeze({ invoke, listen, operation, _settle: settle, _emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // The link opener: a new-window link (or any link with Ctrl or Shift) to a web,
  // mail or phone address opens in the system's handler, not here. Registered on
  // the window, the last stop of the bubbling, so a page's own handler comes first.
  const openerSchemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : event.target && event.target.parentElement;
    const link = start && start.closest('a[href]');
    if (!link) return;
    if (link.getAttribute('target') !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.getAttribute('href'), document.baseURI);
    } catch (error) {
      return;
    }
    if (!openerSchemes.includes(url.protocol)) return;
    event.preventDefault();
    operation('opener:open_url', { url: url.href }).catch((error) => console.warn(error));
  });
})();
)js";

}  // namespace

// kScript is a static array, so the returned pointer lives for the whole process and is never
// freed. Inside the script, arguments that JSON.stringify cannot represent, such as a function,
// are rejected with the same "arguments must be a JSON object" text the native side uses. When the
// oxel handler is missing, postMessage throws, so the call is removed from pending and rejected
// rather than left unsettled.
const char* bridge_script() { return kScript; }

}  // namespace oxel
