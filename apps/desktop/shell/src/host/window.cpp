// Window on GTK: its operations, the frame request before it is first shown,
// and the wait for it to settle.
#include <algorithm>
#include <chrono>

#include "app_core.h"
#include "window.h"
#include "window_ops.h"
#include "x11_window.h"

namespace dovrin::host {

namespace {

using detail::geometry_of;
using detail::guarded;
using detail::live;
using detail::monitor_record;
using detail::outer_of;
using detail::outer_position_of;
using detail::position_to_logical;
using detail::scale_of;
using detail::size_to_logical;
using detail::WindowGeometry;
using detail::WindowState;
using detail::x11_announced_frame;
using detail::x11_request_frame;

// A window has settled when its geometry has stayed the same for this long:
// long enough for a window manager to answer the configure requests of a scale
// change. Waiting never takes longer than the limit.
constexpr int kSettleTickMs = 20;
constexpr int kSettleQuietTicks = 15;
constexpr auto kSettleLimit = std::chrono::milliseconds(3000);

gboolean settle_tick(gpointer data) {
    auto state = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
    if (!state) return G_SOURCE_REMOVE;
    if (state->window == nullptr) {
        state->settle_source = 0;
        return G_SOURCE_REMOVE;
    }
    const WindowGeometry now = geometry_of(*state, state->window);
    if (state->settle_seen == now) {
        ++state->settle_unchanged;
    } else {
        state->settle_seen = now;
        state->settle_unchanged = 0;
    }
    const bool timed_out = std::chrono::steady_clock::now() - state->settle_started >= kSettleLimit;
    if (state->settle_unchanged < kSettleQuietTicks && !timed_out) return G_SOURCE_CONTINUE;

    state->settle_source = 0;
    auto waiters = std::move(state->settle_waiters);
    state->settle_waiters.clear();
    if (auto app = state->app.lock()) {
        for (auto& then : waiters) guarded(*app, [&] { then(); });
    }
    return G_SOURCE_REMOVE;
}

void free_settle_state(gpointer data) { delete static_cast<std::weak_ptr<WindowState>*>(data); }

}  // namespace

const std::string& Window::label() const { return state_->label; }

WindowResult<bool> Window::is_maximized() const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    return gtk_window_is_maximized(*w) != FALSE;
}

WindowResult<bool> Window::is_fullscreen() const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*w));
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

WindowResult<std::optional<Monitor>> Window::current_monitor() const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*w));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(*w));
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_record(monitor));
}

WindowResult<std::optional<Monitor>> Window::primary_monitor() const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(*w)));
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_record(monitor));
}

WindowResult<double> Window::scale_factor() const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    return static_cast<double>(scale_of(*w));
}

WindowResult<PhysicalSize> Window::inner_size() const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    return geometry_of(*state_, *w).inner;
}

WindowResult<PhysicalSize> Window::outer_size() const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    return outer_of(geometry_of(*state_, *w));
}

WindowResult<PhysicalPosition> Window::outer_position() const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    return outer_position_of(geometry_of(*state_, *w));
}

WindowResult<void> Window::set_min_size(PhysicalSize size) const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    const int s = scale_of(*w);
    GdkGeometry geometry{};
    geometry.min_width = size_to_logical(size.width, s);
    geometry.min_height = size_to_logical(size.height, s);
    gtk_window_set_geometry_hints(*w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    return {};
}

WindowResult<void> Window::set_size(PhysicalSize inner) const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    const int s = scale_of(*w);
    gtk_window_resize(*w, std::max(1, size_to_logical(inner.width, s)), std::max(1, size_to_logical(inner.height, s)));
    return {};
}

WindowResult<void> Window::set_position(PhysicalPosition outer) const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    const int s = scale_of(*w);
    // With the default gravity this places the frame's top-left corner.
    gtk_window_move(*w, position_to_logical(outer.x, s), position_to_logical(outer.y, s));
    return {};
}

WindowResult<void> Window::show() const {
    auto w = live(state_);
    if (!w) return std::unexpected(w.error());
    gtk_widget_show(GTK_WIDGET(*w));
    return {};
}

void Window::await_frame() const {
    auto w = live(state_);
    if (!w) return;
    if (!x11_request_frame(*w)) return;
    // The answer is a property on the window; a window manager sets it within
    // moments, and one that does not leaves the frame unknown.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < end) {
        if (x11_announced_frame(*w)) break;
        g_usleep(5000);
    }
    (void)geometry_of(*state_, *w);  // keeps the answer when it can be right
}

void Window::when_settled(std::function<void()> then) const {
    if (state_->window == nullptr) return;
    state_->settle_waiters.push_back(std::move(then));
    if (state_->settle_source != 0) return;
    state_->settle_started = std::chrono::steady_clock::now();
    state_->settle_seen.reset();
    state_->settle_unchanged = 0;
    state_->settle_source = g_timeout_add_full(G_PRIORITY_DEFAULT, kSettleTickMs, settle_tick,
                                               new std::weak_ptr<WindowState>(state_), free_settle_state);
}

void Window::on_window_event(std::function<void(const WindowEvent&)> listener) const {
    state_->listener = std::move(listener);
}

}  // namespace dovrin::host
