#pragma once
// The desktop side's DaemonHandler: a short whitelist of control requests
// turned into events for the web console; everything else is refused.

#include "daemon/daemon_state.h"

#include <functional>
#include <string>
#include <string_view>

namespace dovrin {

// Delivers one event to the web console; true when it was delivered. The
// desktop program adapts its application handle to this; it must refuse a
// name that is_valid_event_name rejects.
using EmitFn = std::function<bool(const std::string& event, json::Value payload)>;

// The event and payload a whitelisted request raises, or the refusal text.
struct AppEvent {
    std::string name;
    json::Value payload;
};
[[nodiscard]] std::expected<AppEvent, std::string> app_control_event(std::string_view kind, std::string_view target,
                                                                     json::Value args);

// Emits the whitelisted requests' events and answers {"ok":true}, whatever
// the emit reports; refuses the rest with "pontal daemon 不支持 {kind} {target}(白名单外)".
[[nodiscard]] DaemonHandler app_control_handler(EmitFn emit);

}  // namespace dovrin
