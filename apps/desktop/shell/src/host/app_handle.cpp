// AppHandle on GTK, and the delivery of events to the pages' listeners.
#include <memory>
#include <string>

#include "app_core.h"
#include "delivery_script.h"
#include "json/writer.h"
#include "platform/system.h"

namespace dovrin::host {

namespace {

using detail::AppCore;
using detail::WindowState;

void deliver(WindowState& state, std::string_view event, std::string_view payload) {
    if (state.view == nullptr || !state.app_origin_committed) return;
    std::string script;
    for (const auto& l : state.registry.listeners(event)) script += delivery_script(l.handler, event, l.id, payload);
    if (script.empty()) return;
    webkit_web_view_evaluate_javascript(state.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void deliver_all(AppCore& core, std::string_view event, std::string_view payload) {
    for (auto& state : core.windows) deliver(*state, event, payload);
}

struct PendingEvent {
    std::weak_ptr<AppCore> app;
    std::string event;
    std::string payload;
};

gboolean run_pending_event(gpointer data) {
    auto* pending = static_cast<PendingEvent*>(data);
    if (auto core = pending->app.lock()) deliver_all(*core, pending->event, pending->payload);
    return G_SOURCE_REMOVE;
}

void free_pending_event(gpointer data) { delete static_cast<PendingEvent*>(data); }

}  // namespace

void detail::post_event(const std::shared_ptr<AppCore>& core, std::string_view event, const json::Value& payload) {
    auto* pending = new PendingEvent{core, std::string(event), json::write_compact(payload)};
    // Always queued, never run here: g_main_context_invoke would run it on the
    // calling thread whenever the main loop is not running at that moment.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_pending_event, pending, free_pending_event);
}

bool AppHandle::emit(std::string_view event, const json::Value& payload) const {
    if (core_->event_name_ok && !core_->event_name_ok(event)) return false;
    detail::post_event(core_, event, payload);
    return true;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    for (auto& w : core_->windows) {
        if (w->label == label && w->window != nullptr) return Window(w);
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> AppHandle::resource_dir() const {
    if (auto dir = platform::executable_dir()) return *dir;
    return std::unexpected("cannot resolve the executable's folder");
}

const AppConfig& AppHandle::config() const { return core_->config; }

}  // namespace dovrin::host
