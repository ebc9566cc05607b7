#include "bridge_script.h"

namespace dovrin::host {

namespace {

constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__DOVRIN_IPC__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.@HANDLER@ : undefined;
  const key = '@KEY@';
  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function deliver(id, message) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    // One script hands an event to every listener of the page in turn: a
    // listener that throws must not keep the later ones from hearing it. Its
    // error still reaches the page's console, as an unhandled rejection.
    try {
      entry.fn(message);
    } catch (error) {
      Promise.reject(error);
    }
  }
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!channel) {
        reject('IPC channel unavailable');
        return;
      }
      const message = { key, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        // As a string of bytes: a string reaches the host in one piece, where
        // a typed array would arrive as an object with a member per byte.
        let raw = '';
        for (let at = 0; at < bytes.length; at += 0x8000) {
          raw += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
        }
        message.raw = raw;
      } else {
        message.args = JSON.stringify(args === undefined ? {} : args);
      }
      channel.postMessage(message).then(
        (answer) => resolve(JSON.parse(answer)),
        (error) => reject(error && typeof error.message === 'string' ? error.message : String(error)));
    });
  }

  const ipc = {};
  Object.defineProperties(ipc, {
    invoke: { value: invoke, enumerable: true },
    transformCallback: { value: transformCallback, enumerable: true },
    unregisterCallback: { value: unregisterCallback, enumerable: true },
    __deliver: { value: deliver },
  });
  Object.freeze(ipc);
  Object.defineProperty(window, '__DOVRIN_IPC__', { value: ipc, enumerable: false, writable: false, configurable: false });
})();
)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

std::string bridge_script(std::string_view key) {
    std::string script(kBridgeScript);
    script = replace_all(std::move(script), "@HANDLER@", bridge_handler_name);
    return replace_all(std::move(script), "@KEY@", key);
}

}  // namespace dovrin::host
