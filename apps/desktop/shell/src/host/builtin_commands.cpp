#include "builtin_commands.h"

#include <cstdint>
#include <string>

#include "commands/command_args.h"
#include "json/writer.h"

namespace dovrin::host {

namespace {

// The event name of a listen or emit, checked once.
std::expected<std::string, std::string> event_name(const BridgeContext& context, const CommandArgs& args) {
    auto event = args.required<std::string>("event");
    if (!event) return event;
    if (context.event_name_ok && !context.event_name_ok(*event)) {
        return std::unexpected(args.invalid("event",
                                            "Event name must include only alphanumeric characters, `-`, `/`, "
                                            "`:` and `_`."));
    }
    return event;
}

CommandAnswer event_command(BridgeContext& context, std::string_view command, const CommandCall& call) {
    const CommandArgs args(command, call.payload);
    if (command == "listen") {
        auto event = event_name(context, args);
        if (!event) return std::unexpected(event.error());
        if (auto target = args.member("target", false); !target) return std::unexpected(target.error());
        auto handler = args.unsigned_int("handler", UINT32_MAX, "u32");
        if (!handler) return std::unexpected(handler.error());
        const auto id = context.registry.listen(std::move(*event), static_cast<std::uint32_t>(*handler));
        return std::to_string(id);
    }
    if (command == "unlisten") {
        auto event = args.required<std::string>("event");
        if (!event) return std::unexpected(event.error());
        auto id = args.unsigned_int("eventId", UINT64_MAX, "u64");
        if (!id) return std::unexpected(id.error());
        context.registry.unlisten(*event, *id);
        return "null";
    }
    if (command == "emit" || command == "emit_to") {
        if (command == "emit_to") {
            // Every listener of the app sits in the one page, so any target reaches it.
            if (auto target = args.member("target", true); !target) return std::unexpected(target.error());
        }
        auto event = event_name(context, args);
        if (!event) return std::unexpected(event.error());
        // A missing "payload" is null, as when the page leaves it out.
        auto payload = args.member("payload", false);
        if (!payload) return std::unexpected(payload.error());
        if (context.emit) context.emit(*event, *payload != nullptr ? **payload : json::Value());
        return "null";
    }
    return std::unexpected(command_not_found("plugin:event|" + std::string(command)));
}

CommandAnswer app_command(const BridgeContext& context, std::string_view command) {
    if (command == "version") return json::write_string(context.config.version);
    if (command == "name") return json::write_string(context.config.product_name);
    if (command == "identifier") return json::write_string(context.config.identifier);
    return std::unexpected(command_not_found("plugin:app|" + std::string(command)));
}

}  // namespace

CommandAnswer dispatch_call(BridgeContext& context, const CommandCall& call) {
    constexpr std::string_view event_prefix = "plugin:event|";
    constexpr std::string_view app_prefix = "plugin:app|";
    const std::string_view name = call.name;
    if (name.starts_with(event_prefix)) return event_command(context, name.substr(event_prefix.size()), call);
    if (name.starts_with(app_prefix)) return app_command(context, name.substr(app_prefix.size()));
    if (!name.starts_with("plugin:") && context.commands) {
        if (auto answer = context.commands(call)) return std::move(*answer);
    }
    return std::unexpected(command_not_found(name));
}

}  // namespace dovrin::host
