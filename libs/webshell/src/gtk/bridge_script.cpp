/*
 * Returns the JavaScript installed into each page. It exposes a frozen window.__VEXA_SHELL__ whose
 * calls post {kind, ...} messages to the "vexa" message handler and resolve or reject from the
 * {ok, json} answer. It also exposes window.__VEXA_SHELL_DELIVER__, which the shell calls with an
 * event name and payload text to reach that event's listeners. A capture-phase click handler sends
 * new-window links to the opener.
 */
#include "gtk/bridge_script.h"

namespace webshell::gtk {

// The script does nothing if the shell object already exists or the handler is missing. listen
// awaits the event:listen grant before it registers, so a refusal rejects without adding a
// listener, and it returns a function that removes that one entry. deliver parses the payload
// once, walks a copy of the set so callbacks may unsubscribe, and logs errors thrown by callbacks.
// Links are redirected only on a plain left click with a _blank target, or a ctrl or shift click,
// and only for http, https, mailto and tel; openUrl still needs the opener grant and scope.
std::string_view bridge_script() {
  return R"js((() => {
  'use strict';
  if (window.__VEXA_SHELL__ || !window.webkit || !window.webkit.messageHandlers.vexa) return;
  const handler = window.webkit.messageHandlers.vexa;
  const listeners = new Map();

  // The shell answers {ok, json} with the reply's JSON text, parsed here as events are, so that
  // its keys keep their order; a refusal or a failed command rejects with its value.
  const call = async (message) => {
    const answer = await handler.postMessage(message);
    if (!answer || typeof answer.json !== 'string') throw 'sin respuesta del shell';
    const value = JSON.parse(answer.json);
    if (answer.ok === true) return value;
    throw value;
  };
  const op = (name, extra) => call(Object.assign({ kind: 'op', op: name }, extra || {}));

  const shell = Object.freeze({
    invoke: (command, args) =>
      call({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    listen: async (event, callback) => {
      await op('event:listen');
      const name = String(event);
      const entry = { callback };
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
    windows: () => op('window:list'),
    show: (label) => op('window:show', { label: String(label) }),
    hide: (label) => op('window:hide', { label: String(label) }),
    setFocus: (label) => op('window:set-focus', { label: String(label) }),
    startDragging: () => op('window:start-dragging'),
    toggleMaximize: () => op('window:toggle-maximize'),
    openUrl: (url) => op('opener:open-url', { url: String(url) }),
  });

  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    const value = JSON.parse(payload);
    for (const entry of [...set]) {
      try {
        entry.callback({ event, payload: value });
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, '__VEXA_SHELL__', { value: shell });
  Object.defineProperty(window, '__VEXA_SHELL_DELIVER__', { value: deliver });

  // Links that ask for a new window go to the system's handler instead.
  const opened = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest('a') : null;
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch (_) {
      return;
    }
    if (!opened.includes(url.protocol)) return;
    e.preventDefault();
    shell.openUrl(url.href).catch((error) => console.warn('[vexa] open failed:', error));
  }, true);
})();
)js";
}

}  // namespace webshell::gtk
