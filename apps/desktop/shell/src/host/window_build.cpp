#include "window_build.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "bridge_handler.h"
#include "navigation.h"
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

// A URI of a scheme that the view cannot show, on its way to the desktop's
// program for that scheme.
struct HandOff {
    std::weak_ptr<AppCore> app;
    std::string uri;
};

void on_handed_off(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<HandOff> hand_off(static_cast<HandOff*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) return;
    if (auto core = hand_off->app.lock()) {
        report(*core, "cannot hand " + hand_off->uri + " to the desktop: " +
                          (error != nullptr ? error->message : "no program opens it"));
    }
    if (error != nullptr) g_error_free(error);
}

void hand_to_desktop(const std::shared_ptr<AppCore>& core, WebKitWebView* view, std::string uri) {
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(view)));
    auto* hand_off = new HandOff{core, std::move(uri)};
    g_app_info_launch_default_for_uri_async(hand_off->uri.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr,
                                            on_handed_off, hand_off);
    g_object_unref(context);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* state = static_cast<WindowState*>(data);
    auto core = state->app.lock();
    if (!core || state->view != view) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (target == nullptr) return FALSE;
    bool decided = false;
    guarded(*core, [&] {
        // A copy: the decision owns the request, and goes once it is made.
        std::string uri = target;
        const NavigationChoice choice = choose_navigation({.target = uri,
                                                           .from_app_origin = state->app_origin_committed,
                                                           .redirect = webkit_navigation_action_is_redirect(action) != 0,
                                                           .user_gesture = webkit_navigation_action_is_user_gesture(action) != 0});
        if (choice == NavigationChoice::load) return;
        decided = true;
        webkit_policy_decision_ignore(decision);
        if (choice == NavigationChoice::load_fresh) {
            webkit_web_view_load_uri(view, uri.c_str());
        } else if (choice == NavigationChoice::hand_off) {
            hand_to_desktop(core, view, std::move(uri));
        }
    });
    return decided ? TRUE : FALSE;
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
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state.get());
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
