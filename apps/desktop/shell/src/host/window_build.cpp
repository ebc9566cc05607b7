#include "window_build.h"

#include <chrono>
#include <cstddef>
#include <string>

#include "bridge_handler.h"
#include "window_ops.h"

namespace dovrin::host::detail {

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* state = static_cast<WindowState*>(data);
    // A new document: the old page's listeners went with it.
    state->registry.clear();
    const char* uri = webkit_web_view_get_uri(view);
    state->app_origin_committed = uri != nullptr && is_app_origin(uri);
}

// The app origin's address of the window's start page.
std::string start_uri(const WindowConfig& config) {
    return std::string(app_origin) + "/" +
           (config.start_path.starts_with('/') ? config.start_path.substr(1) : config.start_path);
}

// A web process that ends leaves the window showing its last picture with
// nothing behind it: the start page is loaded again, in a new one. A process
// that keeps ending would make that a loop, which ends the program instead.
constexpr std::size_t kWebProcessEndsAllowed = 2;
constexpr auto kWebProcessEndsWindow = std::chrono::minutes(1);

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            break;
    }
    return "ended";
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    state->registry.clear();
    state->app_origin_committed = false;
    auto core = state->app.lock();
    if (!core || state->view != view) return;
    guarded(*core, [&] {
        const auto now = std::chrono::steady_clock::now();
        auto& ends = state->web_process_ends;
        std::erase_if(ends, [&](auto at) { return now - at >= kWebProcessEndsWindow; });
        ends.push_back(now);
        if (ends.size() > kWebProcessEndsAllowed) {
            fatal(*core, "fatal error in the event loop: the web view's process ended " + std::to_string(ends.size()) +
                             " times within a minute");
            return;
        }
        report(*core, std::string("the web view's process ") + termination_text(reason) +
                          "; loading the start page again");
        webkit_web_view_load_uri(view, start_uri(core->config.window).c_str());
    });
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto self = static_cast<WindowState*>(data);
    auto app = self->app.lock();
    if (!app) return FALSE;
    auto state = window_state_of(*app, self);
    if (!state) return FALSE;
    const WindowGeometry g = geometry_of(*state, GTK_WINDOW(widget));
    const PhysicalPosition position = outer_position_of(g);
    const PhysicalSize size = g.inner;
    const bool moved = state->last_position != position;
    const bool resized = state->last_size != size;
    state->last_position = position;
    state->last_size = size;
    if (resized) notify(state, {.kind = WindowEvent::Kind::resized, .size = size});
    if (moved) notify(state, {.kind = WindowEvent::Kind::moved, .position = position});
    return FALSE;
}

void on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
    auto* raw = static_cast<WindowState*>(data);
    auto app = raw->app.lock();
    if (!app) return;
    auto state = window_state_of(*app, raw);
    if (!state) return;
    GtkWindow* window = GTK_WINDOW(object);
    const int s = scale_of(window);
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    notify(state, {.kind = WindowEvent::Kind::scale_factor_changed,
                   .size = {to_physical(w, s), to_physical(h, s)},
                   .scale_factor = static_cast<double>(s)});
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* raw = static_cast<WindowState*>(data);
    if (auto app = raw->app.lock()) {
        if (auto state = window_state_of(*app, raw)) notify(state, {.kind = WindowEvent::Kind::close_requested});
    }
    return FALSE;  // let it close
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* raw = static_cast<WindowState*>(data);
    if (auto app = raw->app.lock()) {
        if (auto state = window_state_of(*app, raw)) {
            notify(state, {.kind = WindowEvent::Kind::focus_changed, .focused = event->in != 0});
        }
    }
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* raw = static_cast<WindowState*>(data);
    auto app = raw->app.lock();
    if (app) {
        if (auto state = window_state_of(*app, raw)) notify(state, {.kind = WindowEvent::Kind::destroyed});
    }
    raw->window = nullptr;
    raw->view = nullptr;
    if (raw->settle_source != 0) g_source_remove(raw->settle_source);
    raw->settle_source = 0;
    raw->settle_waiters.clear();
    raw->registry.clear();
    raw->app_origin_committed = false;
    if (app && --app->open_windows == 0 && gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

std::shared_ptr<WindowState> create_window(const std::shared_ptr<AppCore>& core) {
    const WindowConfig& config = core->config.window;
    auto state = std::make_shared<WindowState>();
    state->label = config.label;
    state->app = core;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(config.min_width);
    geometry.min_height = static_cast<int>(config.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (core->config.icon_size > 0 &&
        core->config.icon_rgba.size() >=
            static_cast<std::size_t>(core->config.icon_size * core->config.icon_size * 4)) {
        GdkPixbuf* icon =
            gdk_pixbuf_new_from_data(core->config.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, core->config.icon_size,
                                     core->config.icon_size, core->config.icon_size * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }

    WebKitUserContentManager* content = new_bridge_content(*core, state.get());

    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // A page restored from the page cache comes back with its script state
    // and takes itself for subscribed, but the host dropped its listeners when
    // the view left it: Back loads the page anew, which subscribes again.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state.get());
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);

    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), state.get());
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), state.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), state.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), state.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), state.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state.get());

    // Realized but not mapped: the fit can ask for monitors and sizes before
    // the window is first shown.
    gtk_widget_realize(window);
    state->window = GTK_WINDOW(window);
    state->view = WEBKIT_WEB_VIEW(view);
    ++core->open_windows;

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start_uri(config).c_str());
    if (config.visible) gtk_widget_show(window);
    return state;
}

}  // namespace dovrin::host::detail
