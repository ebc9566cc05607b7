#include "daemon/app_control.h"

#include "json/json.h"

namespace dovrin {

namespace {

boost::asio::awaitable<HandlerResult> ready(HandlerResult result) { co_return result; }

}  // namespace

std::expected<AppEvent, std::string> app_control_event(std::string_view kind, std::string_view target,
                                                       json::Value args) {
    if (kind == "emit") return AppEvent{std::string(target), std::move(args)};
    if (kind == "invoke" && target == "emit") {
        AppEvent event{"app:custom", json::Value()};
        if (const json::Value* name = args.find("event"); name && name->is_string()) event.name = name->as_string();
        if (const json::Value* payload = args.find("payload")) event.payload = *payload;
        return event;
    }
    if (kind == "invoke" && target == "switch_panel") return AppEvent{"app:switch-panel", std::move(args)};
    return std::unexpected("pontal daemon 不支持 " + std::string(kind) + " " + std::string(target) + "(白名单外)");
}

DaemonHandler app_control_handler(EmitFn emit) {
    return DaemonHandler([emit = std::move(emit)](std::string kind, std::string target, json::Value args) {
        // Worked out before returning: the handler never waits for anything.
        auto event = app_control_event(kind, target, std::move(args));
        if (!event) return ready(std::unexpected(std::move(event.error())));
        (void)emit(event->name, std::move(event->payload));
        return ready(json::Value(json::Object{{"ok", json::Value(true)}}));
    });
}

}  // namespace dovrin
