#pragma once
// The page's way to the native side, installed before any page script runs as
// window.__TESSALINE_TRANSPORT__ (the front end's bridge looks it up on every call):
//   invoke(name, args) -> Promise: resolves with the command's JSON result, rejects with its
//                                  failure text (a string)
//   listen(event, handler) -> unlisten
//   minimise() -> Promise
// Messages go to the reply-capable script message handler "tessaline"; a command's answer comes
// back as JSON text and is parsed here, so its keys keep their order (a structured reply value
// does not keep it on its way to the page). Events come back through
// window.__TESSALINE_DELIVER__(event, payload), which the native side calls in order.

#include <string_view>

namespace vek::linux_shell {

inline constexpr std::string_view kMessageHandlerName = "tessaline";

inline constexpr std::string_view kTransportScript = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__TESSALINE_TRANSPORT__')) return;
  const handler = window.webkit.messageHandlers.tessaline;
  const listeners = new Map();
  const post = (message) =>
    handler.postMessage(message).catch((error) => {
      throw error instanceof Error ? error.message : String(error);
    });
  const fixed = (value) => ({ value, configurable: false, enumerable: false, writable: false });
  Object.defineProperty(window, '__TESSALINE_TRANSPORT__', fixed(Object.freeze({
    invoke: (name, args) =>
      post({ kind: 'invoke', name: String(name), args: args ?? {} }).then((text) => JSON.parse(text)),
    listen: (event, callback) => {
      const key = String(event);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = (payload) => callback(payload);
      listeners.get(key).add(entry);
      return () => { listeners.get(key)?.delete(entry); };
    },
    minimise: () => post({ kind: 'minimize' }).then(() => undefined),
  })));
  Object.defineProperty(window, '__TESSALINE_DELIVER__', fixed((event, payload) => {
    for (const callback of [...(listeners.get(event) ?? [])]) {
      try { callback(payload); } catch (error) { console.error(error); }
    }
  }));
})();)JS";

}  // namespace vek::linux_shell
