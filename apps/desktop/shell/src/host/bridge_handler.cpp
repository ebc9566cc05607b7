#include "bridge_handler.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "bridge_script.h"
#include "builtin_commands.h"
#include "raw_payload.h"

namespace dovrin::host::detail {

namespace {

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (v != nullptr && jsc_value_is_string(v)) {
        char* text = jsc_value_to_string(v);
        out = text;
        g_free(text);
    }
    if (v != nullptr) g_object_unref(v);
    return out;
}

// The bytes of a call that sent them instead of JSON text; none when it did
// not. Only a string is read, in one piece: an array would be read one
// element at a time, and a sparse one can claim billions.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> raw_property(JSCValue* message) {
    JSCValue* v = jsc_value_object_get_property(message, "raw");
    std::expected<std::optional<std::vector<std::uint8_t>>, std::string> out;
    if (v == nullptr || jsc_value_is_undefined(v)) {
        out = std::nullopt;
    } else if (!jsc_value_is_string(v)) {
        out = std::unexpected(std::string(raw_payload_not_bytes));
    } else {
        GBytes* text = jsc_value_to_string_as_bytes(v);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(text, &size));
        auto bytes = raw_payload_bytes(std::string_view(data != nullptr ? data : "", size));
        g_bytes_unref(text);
        if (bytes)
            out = std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
        else
            out = std::unexpected(bytes.error());
    }
    if (v != nullptr) g_object_unref(v);
    return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    auto core = state->app.lock();
    if (!core) {
        webkit_script_message_reply_return_error_message(reply, "application gone");
        return TRUE;
    }
    guarded(*core, [&] {
        // The channel is visible to every page the view loads and to its frames:
        // only the committed top document of the app origin, holding this
        // process's key, may call in.
        const char* uri = state->view != nullptr ? webkit_web_view_get_uri(state->view) : nullptr;
        const bool from_app = state->app_origin_committed && uri != nullptr && is_app_origin(uri) &&
                              jsc_value_is_object(message) && string_property(message, "key") == core->bridge_key;
        if (!from_app) {
            webkit_script_message_reply_return_error_message(reply, "IPC call refused: not from the app origin");
            return;
        }
        auto cmd = string_property(message, "cmd");
        if (!cmd) {
            webkit_script_message_reply_return_error_message(reply, "IPC call without a command name");
            return;
        }
        auto raw = raw_property(message);
        if (!raw) {
            webkit_script_message_reply_return_error_message(reply, raw.error().c_str());
            return;
        }
        CommandCall call{std::move(*cmd)};
        if (*raw) {
            call.payload = std::move(**raw);
        } else {
            call.payload = payload_of_text(string_property(message, "args").value_or("{}"));
        }

        const AppHandle handle(core);
        BridgeContext context{
            core->config,
            state->registry,
            [&core](std::string_view event, const json::Value& payload) { post_event(core, event, payload); },
            core->event_name_ok,
            [&](const CommandCall& c) -> std::optional<CommandAnswer> {
                if (!core->commands) return std::nullopt;
                return core->commands(c, handle);
            },
        };
        const CommandAnswer outcome = dispatch_call(context, call);
        if (outcome) {
            JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), outcome->c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
        } else {
            webkit_script_message_reply_return_error_message(reply, outcome.error().c_str());
        }
    });
    return TRUE;
}

}  // namespace

WebKitUserContentManager* new_bridge_content(const AppCore& core, WindowState* state) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow_entry = std::string(app_origin) + "/*";
    const gchar* allow_list[] = {allow_entry.c_str(), nullptr};
    const std::string script = bridge_script(core.bridge_key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string handler(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), state);
    return content;
}

}  // namespace dovrin::host::detail
