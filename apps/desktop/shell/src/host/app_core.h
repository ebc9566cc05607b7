// The state that the host's GTK implementation files share: the app's core,
// each window's state, and how a failure of the loop ends the program. Not
// part of the host's interface: only the host's own .cpp files include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "app_origin.h"
#include "event_registry.h"
#include "window.h"

namespace dovrin::host::detail {

// left, right, top, bottom, in device pixels.
struct FrameExtents {
    std::int64_t left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const FrameExtents&) const = default;
};

// What the window looks like at one moment: the client area's size and
// position on the screen, the frame around it, and the scale it is drawn at.
struct WindowGeometry {
    PhysicalSize inner;
    PhysicalPosition client;
    FrameExtents frame;
    int scale = 1;
    bool operator==(const WindowGeometry&) const = default;
};

struct WindowState {
    std::string label;
    std::weak_ptr<AppCore> app;
    // Both are cleared when GTK destroys the window, so nothing later touches
    // freed widgets (events posted from other threads may arrive after that).
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    EventRegistry registry;
    bool app_origin_committed = false;
    // When the view's web process ended lately, for telling a crash loop.
    std::vector<std::chrono::steady_clock::time_point> web_process_ends;
    std::function<void(const WindowEvent&)> listener;
    std::optional<PhysicalPosition> last_position;
    std::optional<PhysicalSize> last_size;
    // The last frame that the window manager reported and that could be right.
    std::optional<FrameExtents> frame;
    // Callbacks waiting for the window to settle, and the poll that watches it.
    std::vector<std::function<void()>> settle_waiters;
    guint settle_source = 0;
    std::chrono::steady_clock::time_point settle_started;
    std::optional<WindowGeometry> settle_seen;
    int settle_unchanged = 0;
};

struct AppCore {
    AppConfig config;
    CommandTable commands;
    SetupHook setup;
    EventNameCheck event_name_ok;
    std::string bridge_key;

    // Main thread only from here on.
    WebKitWebContext* context = nullptr;
    std::vector<std::shared_ptr<WindowState>> windows;
    int open_windows = 0;
    int exit_code = 0;
};

inline constexpr int kFatalExit = 101;

// One line on standard error, under the product's name.
void report(const AppCore& core, std::string_view message);

// Reports `message` and ends the loop with kFatalExit.
void fatal(AppCore& core, std::string_view message);

// Queues `payload` for every listener of `event` in the app's pages, from any
// thread; the name has been checked.
void post_event(const std::shared_ptr<AppCore>& core, std::string_view event, const json::Value& payload);

// Runs a callback body; an escaping exception is a fatal error of the loop.
template <class F>
void guarded(AppCore& core, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        fatal(core, std::string("fatal error in the event loop: ") + e.what());
    } catch (...) {
        fatal(core, "fatal error in the event loop");
    }
}

}  // namespace dovrin::host::detail
