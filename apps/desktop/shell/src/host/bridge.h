// The page side of the program: the script injected into pages of the app
// origin, the listener registry of a page, and the dispatch of one call to the
// built-in commands or the native command table. No GTK here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace dovrin::host {

inline constexpr std::string_view app_scheme = "dovrin";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view app_origin = "dovrin://localhost";
inline constexpr std::string_view bridge_handler_name = "dovrinIpc";

// True when `uri` belongs to the app origin (scheme, host and port exactly).
[[nodiscard]] bool is_app_origin(std::string_view uri);

// The listeners of one page. A new document starts with none.
class EventRegistry {
public:
    struct Listener {
        std::uint64_t id;
        std::uint32_t handler;  // the page's callback id
    };

    std::uint64_t listen(std::string event, std::uint32_t handler);
    void unlisten(std::string_view event, std::uint64_t id);
    [[nodiscard]] std::vector<Listener> listeners(std::string_view event) const;
    void clear() { entries_.clear(); }

private:
    struct Entry {
        std::string event;
        Listener listener;
    };
    std::uint64_t next_id_ = 1;
    std::vector<Entry> entries_;
};

// What a call may reach besides the page's own registry.
struct BridgeContext {
    const AppConfig& config;
    EventRegistry& registry;
    // Delivers an event to every page of the app (plugin:event|emit).
    std::function<bool(std::string_view event, std::string payload_json)> emit;
    EventNameCheck event_name_ok;
    // The native command table; nullopt means the name is not handled.
    std::function<std::optional<InvokeOutcome>(const InvokeRequest&)> commands;
};

// A raw payload as the bridge sends it: a string whose characters are the
// bytes (U+0000 to U+00FF), here in UTF-8. At most this many bytes.
inline constexpr std::size_t max_raw_payload = 2 * 1024 * 1024;
inline constexpr std::string_view raw_payload_not_bytes = "IPC call refused: a raw payload must be a string of bytes";

// The bytes of a raw payload, or the rejection of a payload that holds a
// character above U+00FF or more than max_raw_payload bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> raw_payload_bytes(std::string_view utf8);

// Runs one call from the page: the built-in "plugin:" commands first, then
// the command table; an unknown name is rejected with "Command {} not found".
[[nodiscard]] InvokeOutcome dispatch_call(BridgeContext& context, const InvokeRequest& request);

// The script injected at document start. `key` is a per-process secret that
// every call carries, so that frames without the bridge cannot call in.
[[nodiscard]] std::string bridge_script(std::string_view key);

// Script that hands one event to one listener's callback in the page, the
// payload exactly as the JSON value it is; it does nothing in a document
// whose address is not of the app origin.
[[nodiscard]] std::string delivery_script(std::uint32_t handler, std::string_view event, std::uint64_t id,
                                          std::string_view payload_json);

}  // namespace dovrin::host
