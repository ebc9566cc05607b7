#include "window_ops.h"

#include <algorithm>
#include <climits>

#include "x11_window.h"

namespace dovrin::host::detail {

namespace {

// A frame that cannot be right (a negative side, or more frame than window)
// comes from a window manager caught mid-change or a broken one; it is never
// used.
bool plausible(const FrameExtents& f, PhysicalSize inner) {
    return f.left >= 0 && f.right >= 0 && f.top >= 0 && f.bottom >= 0 && f.left + f.right <= std::int64_t{inner.width} &&
           f.top + f.bottom <= std::int64_t{inner.height};
}

}  // namespace

WindowResult<GtkWindow*> live(const std::shared_ptr<WindowState>& state) {
    if (state == nullptr || state->window == nullptr) return std::unexpected("the window has been destroyed");
    return state->window;
}

std::shared_ptr<WindowState> window_state_of(AppCore& core, const WindowState* raw) {
    for (auto& w : core.windows) {
        if (w.get() == raw) return w;
    }
    return nullptr;
}

int scale_of(GtkWindow* window) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

std::uint32_t to_physical(int logical, int scale) { return static_cast<std::uint32_t>(std::max(0, logical) * scale); }

int size_to_logical(std::uint32_t physical, int scale) {
    return static_cast<int>(std::min<std::uint64_t>(physical / static_cast<std::uint32_t>(scale), INT_MAX));
}

int position_to_logical(std::int32_t physical, int scale) {
    const std::int64_t p = physical;
    return static_cast<int>(p >= 0 ? (p + scale - 1) / scale : -(-p / scale));
}

Monitor monitor_record(GdkMonitor* monitor) {
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    Monitor m;
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    m.position = {geometry.x * s, geometry.y * s};
    m.size = {to_physical(geometry.width, s), to_physical(geometry.height, s)};
    m.work_position = {work.x * s, work.y * s};
    m.work_size = {to_physical(work.width, s), to_physical(work.height, s)};
    m.scale_factor = s;
    return m;
}

WindowGeometry geometry_of(WindowState& state, GtkWindow* window) {
    WindowGeometry g;
    g.scale = scale_of(window);
    const bool x11 = on_x11(window);
    bool from_server = false;
    if (x11 && gtk_widget_get_mapped(GTK_WIDGET(window))) {
        if (const auto area = x11_client_area(window)) {
            g.inner = area->size;
            g.client = area->position;
            from_server = true;
        }
    }
    if (!from_server) {
        int width = 0, height = 0, px = 0, py = 0;
        gtk_window_get_size(window, &width, &height);
        gtk_window_get_position(window, &px, &py);
        g.inner = {to_physical(width, g.scale), to_physical(height, g.scale)};
        g.client = {px * g.scale, py * g.scale};
    }
    if (x11) {
        if (auto announced = x11_announced_frame(window); announced && plausible(*announced, g.inner)) {
            state.frame = announced;
        }
        g.frame = state.frame.value_or(FrameExtents{});
    } else if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)); gdk != nullptr) {
        // Elsewhere GDK knows the frame only in logical pixels.
        GdkRectangle rect{};
        gdk_window_get_frame_extents(gdk, &rect);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gdk, &ox, &oy);
        const FrameExtents f{std::int64_t{ox - rect.x} * g.scale, 0, std::int64_t{oy - rect.y} * g.scale, 0};
        const std::int64_t outer_w = std::int64_t{rect.width} * g.scale, outer_h = std::int64_t{rect.height} * g.scale;
        FrameExtents full{f.left, outer_w - f.left - g.inner.width, f.top, outer_h - f.top - g.inner.height};
        if (plausible(full, g.inner)) g.frame = full;
        g.client = {ox * g.scale, oy * g.scale};
    }
    return g;
}

PhysicalSize outer_of(const WindowGeometry& g) {
    auto side = [](std::uint32_t inner, std::int64_t a, std::int64_t b) {
        return static_cast<std::uint32_t>(std::min<std::int64_t>(inner + a + b, UINT32_MAX));
    };
    return {side(g.inner.width, g.frame.left, g.frame.right), side(g.inner.height, g.frame.top, g.frame.bottom)};
}

PhysicalPosition outer_position_of(const WindowGeometry& g) {
    return {static_cast<std::int32_t>(g.client.x - g.frame.left), static_cast<std::int32_t>(g.client.y - g.frame.top)};
}

void notify(const std::shared_ptr<WindowState>& state, const WindowEvent& event) {
    if (!state->listener) return;
    auto app = state->app.lock();
    if (!app) return;
    auto listener = state->listener;  // the listener may replace itself
    guarded(*app, [&] { listener(event); });
}

}  // namespace dovrin::host::detail
