// The host's own "plugin:" commands (events and app queries), and the
// dispatch of one call from the page to them or to the native command table.
// No GTK here.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "app.h"
#include "commands/command_call.h"
#include "event_registry.h"
#include "json/value.h"

namespace dovrin::host {

// What a call may reach besides the page's own registry.
struct BridgeContext {
    const AppConfig& config;
    EventRegistry& registry;
    // Delivers an event to every page of the app (plugin:event|emit); the
    // name has been checked.
    std::function<void(std::string_view event, const json::Value& payload)> emit;
    EventNameCheck event_name_ok;
    // The native command table; nullopt means the name is not handled.
    std::function<std::optional<CommandAnswer>(const CommandCall&)> commands;
};

// Runs one call from the page: the built-in "plugin:" commands first, then
// the command table; an unknown name is rejected with "Command {} not found".
[[nodiscard]] CommandAnswer dispatch_call(BridgeContext& context, const CommandCall& call);

}  // namespace dovrin::host
