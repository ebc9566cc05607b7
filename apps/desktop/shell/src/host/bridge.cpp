#include "bridge.h"

#include <algorithm>

#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace dovrin::host {

namespace {

using json::Value;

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

std::string json_string(std::string_view s) {
    std::string out;
    json::append_string(out, s);
    return out;
}

// A script string literal of UTF-8 text. JSON's escaping, and the line and
// paragraph separators escaped too, which older script engines take for line
// ends inside a literal.
std::string script_string(std::string_view s) {
    std::string out = json_string(s);
    out = replace_all(std::move(out), "\xE2\x80\xA8", "\\u2028");
    return replace_all(std::move(out), "\xE2\x80\xA9", "\\u2029");
}

// Arguments of a built-in command, with the rejection texts of the command table.
class Args {
public:
    Args(std::string_view command, const InvokeRequest& request) : command_(command) {
        if (const auto* text = std::get_if<std::string>(&request.payload)) {
            auto parsed = json::parse(*text);
            if (parsed)
                value_ = std::move(*parsed);
            else
                parse_error_ = parsed.error().message_with_position();
        } else {
            raw_ = true;
        }
    }

    std::expected<const Value*, std::string> member(std::string_view key, bool required) const {
        if (raw_) {
            return std::unexpected(fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                                 " but the IPC call used a bytes payload"));
        }
        if (parse_error_) return std::unexpected(fail(key, *parse_error_));
        const Value* v = value_.find(key);
        if (v == nullptr && required) {
            return std::unexpected(fail(key, "command " + command_ + " missing required key " + std::string(key)));
        }
        return v;
    }

    std::expected<std::string, std::string> string(std::string_view key) const {
        auto v = member(key, true);
        if (!v) return std::unexpected(v.error());
        if (!(*v)->is_string()) return std::unexpected(type_error(key, **v, "a string"));
        return (*v)->as_string();
    }

    std::expected<std::uint64_t, std::string> unsigned_int(std::string_view key, std::uint64_t max,
                                                           std::string_view expected) const {
        auto v = member(key, true);
        if (!v) return std::unexpected(v.error());
        if (!(*v)->is_u64()) return std::unexpected(type_error(key, **v, expected));
        if ((*v)->as_u64() > max) {
            return std::unexpected(fail(key, "invalid value: integer `" + std::to_string((*v)->as_u64()) +
                                                 "`, expected " + std::string(expected)));
        }
        return (*v)->as_u64();
    }

    // A missing "payload" is null, as when the page leaves it out.
    std::expected<std::string, std::string> payload(std::string_view key) const {
        auto v = member(key, false);
        if (!v) return std::unexpected(v.error());
        return *v == nullptr ? std::string("null") : json::write_compact(**v);
    }

    std::string fail(std::string_view key, std::string_view detail) const {
        return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail);
    }

private:
    std::string type_error(std::string_view key, const Value& found, std::string_view expected) const {
        return fail(key, json::invalid_type(json::describe(found), expected));
    }

    std::string command_;
    Value value_ = json::Object{};
    std::optional<std::string> parse_error_;
    bool raw_ = false;
};

template <class T>
std::expected<T, std::string> check_event_name(const BridgeContext& context, const Args& args, T value,
                                               std::string_view event) {
    if (context.event_name_ok && !context.event_name_ok(event)) {
        return std::unexpected(args.fail("event",
                                         "Event name must include only alphanumeric characters, `-`, `/`, "
                                         "`:` and `_`."));
    }
    return value;
}

InvokeOutcome event_command(BridgeContext& context, std::string_view command, const InvokeRequest& request) {
    Args args(command, request);
    if (command == "listen") {
        auto event = args.string("event");
        if (!event) return std::unexpected(event.error());
        if (auto ok = check_event_name(context, args, true, *event); !ok) return std::unexpected(ok.error());
        auto target = args.member("target", false);
        if (!target) return std::unexpected(target.error());
        auto handler = args.unsigned_int("handler", UINT32_MAX, "u32");
        if (!handler) return std::unexpected(handler.error());
        const auto id = context.registry.listen(*event, static_cast<std::uint32_t>(*handler));
        return std::to_string(id);
    }
    if (command == "unlisten") {
        auto event = args.string("event");
        if (!event) return std::unexpected(event.error());
        auto id = args.unsigned_int("eventId", UINT64_MAX, "u64");
        if (!id) return std::unexpected(id.error());
        context.registry.unlisten(*event, *id);
        return "null";
    }
    if (command == "emit" || command == "emit_to") {
        if (command == "emit_to") {
            // Every listener of the app sits in the one page, so any target reaches it.
            auto target = args.member("target", true);
            if (!target) return std::unexpected(target.error());
        }
        auto event = args.string("event");
        if (!event) return std::unexpected(event.error());
        if (auto ok = check_event_name(context, args, true, *event); !ok) return std::unexpected(ok.error());
        auto payload = args.payload("payload");
        if (!payload) return std::unexpected(payload.error());
        if (context.emit) context.emit(*event, std::move(*payload));
        return "null";
    }
    return std::unexpected("Command plugin:event|" + std::string(command) + " not found");
}

InvokeOutcome app_command(const BridgeContext& context, std::string_view command) {
    if (command == "version") return json_string(context.config.version);
    if (command == "name") return json_string(context.config.product_name);
    if (command == "identifier") return json_string(context.config.identifier);
    return std::unexpected("Command plugin:app|" + std::string(command) + " not found");
}

}  // namespace

bool is_app_origin(std::string_view uri) {
    if (!uri.starts_with(app_origin)) return false;
    const std::string_view rest = uri.substr(app_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::uint64_t EventRegistry::listen(std::string event, std::uint32_t handler) {
    const std::uint64_t id = next_id_++;
    entries_.push_back({std::move(event), {id, handler}});
    return id;
}

void EventRegistry::unlisten(std::string_view event, std::uint64_t id) {
    std::erase_if(entries_, [&](const Entry& e) { return e.listener.id == id && e.event == event; });
}

std::vector<EventRegistry::Listener> EventRegistry::listeners(std::string_view event) const {
    std::vector<Listener> out;
    for (const Entry& e : entries_) {
        if (e.event == event) out.push_back(e.listener);
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> raw_payload_bytes(std::string_view utf8) {
    // U+0000 to U+007F are one byte in UTF-8, U+0080 to U+00FF two (C2 or C3,
    // then a continuation byte): every character takes one or two.
    std::size_t count = 0;
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80 ? 1 : 0;
    if (count > max_raw_payload) {
        return std::unexpected("IPC call refused: a raw payload of " + std::to_string(count) +
                               " bytes is over the limit of " + std::to_string(max_raw_payload) + " bytes");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(count);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes.push_back(c);
            continue;
        }
        const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        if ((c != 0xC2 && c != 0xC3) || (next & 0xC0) != 0x80) return std::unexpected(std::string(raw_payload_not_bytes));
        bytes.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (next & 0x3F)));
        ++i;
    }
    return bytes;
}

InvokeOutcome dispatch_call(BridgeContext& context, const InvokeRequest& request) {
    constexpr std::string_view event_prefix = "plugin:event|";
    constexpr std::string_view app_prefix = "plugin:app|";
    const std::string_view name = request.name;
    if (name.starts_with(event_prefix)) return event_command(context, name.substr(event_prefix.size()), request);
    if (name.starts_with(app_prefix)) return app_command(context, name.substr(app_prefix.size()));
    if (!name.starts_with("plugin:") && context.commands) {
        if (auto outcome = context.commands(request)) return std::move(*outcome);
    }
    return std::unexpected("Command " + std::string(name) + " not found");
}

std::string bridge_script(std::string_view key) {
    std::string script(kBridgeScript);
    script = replace_all(std::move(script), "@HANDLER@", bridge_handler_name);
    return replace_all(std::move(script), "@KEY@", key);
}

std::string delivery_script(std::uint32_t handler, std::string_view event, std::uint64_t id,
                            std::string_view payload_json) {
    const std::string message = "{\"event\":" + json_string(event) + ",\"id\":" + std::to_string(id) +
                                ",\"payload\":" + std::string(payload_json) + "}";
    // The script may run in whatever document the view holds by then: the
    // page may have left for another origin, or for a blob: document that the
    // app's page made, whose origin is the app's; either can define a global
    // of the bridge's name. Only a document whose own address is of the app
    // origin gets the event, and there the global is the bridge's own, which
    // no page script can replace. `location` cannot be redefined by a page.
    //
    // The message goes in as text for JSON.parse, never as script: an object
    // literal would take a "__proto__" member for the object's prototype.
    return "if(location.protocol===" + json_string(std::string(app_scheme) + ":") +
           "&&location.host===" + json_string(app_host) +
           "&&window.__DOVRIN_IPC__)window.__DOVRIN_IPC__.__deliver(" + std::to_string(handler) + ",JSON.parse(" +
           script_string(message) + "));";
}

}  // namespace dovrin::host
