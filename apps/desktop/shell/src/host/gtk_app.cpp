// App, AppHandle and Window on GTK 3 + WebKitGTK 4.1. The only file of the
// program that sees GTK types. On X11 the window's geometry is read from the X
// window itself, in device pixels, and the frame from the window manager's
// _NET_FRAME_EXTENTS; other GDK backends use GTK's own view of the window.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "app.h"
#include "asset_table.h"
#include "bridge.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/system.h"

// Last: Xlib's macros (None, Bool, Status, ...) would clash with names above.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

namespace dovrin::host {

namespace detail {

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
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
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

}  // namespace detail

namespace {

using detail::AppCore;
using detail::FrameExtents;
using detail::WindowGeometry;
using detail::WindowState;

constexpr int kFatalExit = 101;

// One line on standard error, under the product's name.
void report(const AppCore& core, std::string_view message) {
    std::fprintf(stderr, "%s: %.*s\n", core.config.product_name.c_str(), static_cast<int>(message.size()),
                 message.data());
    std::fflush(stderr);
}

void fatal(AppCore& core, std::string_view message) {
    report(core, message);
    core.exit_code = kFatalExit;
    if (gtk_main_level() > 0) gtk_main_quit();
}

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

std::string random_key() {
    std::uint8_t bytes[32];
    platform::fill_random(bytes);
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::filesystem::path env_or_home(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
    if (auto home = platform::profile_dir()) return *home / fallback;
    return {};
}

// ---- window operations ---------------------------------------------------

WindowResult<GtkWindow*> live(const std::shared_ptr<WindowState>& state) {
    if (state == nullptr || state->window == nullptr) return std::unexpected("the window has been destroyed");
    return state->window;
}

int scale_of(GtkWindow* window) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

std::uint32_t to_physical(int logical, int scale) { return static_cast<std::uint32_t>(std::max(0, logical) * scale); }

// Physical to logical pixels. GTK lays windows out in whole logical pixels, so
// at a scale above 1 an odd physical size or position has no exact logical
// form: sizes round down and positions up, which keeps the window inside the
// rectangle it was asked to take.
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

// ---- the X11 window -------------------------------------------------------------

struct XWindow {
    GdkDisplay* gdk;
    Display* display;
    ::Window xid;
    ::Window root;
};

// The X window behind a realized GTK window, when GDK runs on X11.
std::optional<XWindow> x_window(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return std::nullopt;
    GdkDisplay* display = gdk_window_get_display(gdk);
    if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    return XWindow{display, xdisplay, GDK_WINDOW_XID(gdk), DefaultRootWindow(xdisplay)};
}

Atom atom(const XWindow& x, const char* name) { return gdk_x11_get_xatom_by_name_for_display(x.gdk, name); }

// A 32-bit property as longs (Xlib's format-32 layout); empty when missing.
std::vector<long> long_property(const XWindow& x, ::Window of, const char* name, Atom type, long max_items) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(x.gdk);
    const int status =
        XGetWindowProperty(x.display, of, atom(x, name), 0, max_items, False, type, &actual, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(x.gdk);
    std::vector<long> out;
    if (status == Success && data != nullptr && actual == type && format == 32) {
        const long* values = reinterpret_cast<const long*>(data);
        out.assign(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return out;
}

// The frame that the window manager announces for the window, if any. The
// values are CARDINALs; read as signed 32-bit so that a broken one shows as
// negative.
std::optional<FrameExtents> announced_frame(const XWindow& x) {
    const auto v = long_property(x, x.xid, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    if (v.size() != 4) return std::nullopt;
    auto side = [](long value) { return std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(value))}; };
    return FrameExtents{side(v[0]), side(v[1]), side(v[2]), side(v[3])};
}

// A frame that cannot be right (a negative side, or more frame than window)
// comes from a window manager caught mid-change or a broken one; it is never
// used.
bool plausible(const FrameExtents& f, PhysicalSize inner) {
    return f.left >= 0 && f.right >= 0 && f.top >= 0 && f.bottom >= 0 && f.left + f.right <= std::int64_t{inner.width} &&
           f.top + f.bottom <= std::int64_t{inner.height};
}

// Whether a window manager that follows the EWMH runs and supports `feature`.
bool window_manager_supports(const XWindow& x, const char* feature) {
    const auto check = long_property(x, x.root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1);
    if (check.size() != 1) return false;
    // The check window names itself while its window manager lives.
    const auto self = long_property(x, static_cast<::Window>(check[0]), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1);
    if (self != check) return false;
    const auto supported = long_property(x, x.root, "_NET_SUPPORTED", XA_ATOM, 4096);
    return std::find(supported.begin(), supported.end(), static_cast<long>(atom(x, feature))) != supported.end();
}

// The window's geometry, all of it read at one moment. A mapped X11 window
// answers from the X server: its own size and place, in device pixels, and the
// frame its window manager announces. Before it is mapped, the size is the one
// GTK will give it; the frame is what the window manager announced in answer
// to await_frame, else none.
WindowGeometry geometry_of(WindowState& state, GtkWindow* window) {
    WindowGeometry g;
    g.scale = scale_of(window);
    const auto x = x_window(window);
    bool from_server = false;
    if (x && gtk_widget_get_mapped(GTK_WIDGET(window))) {
        ::Window root = 0, child = 0;
        int wx = 0, wy = 0, rx = 0, ry = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        gdk_x11_display_error_trap_push(x->gdk);
        from_server = XGetGeometry(x->display, x->xid, &root, &wx, &wy, &width, &height, &border, &depth) != 0 &&
                      XTranslateCoordinates(x->display, x->xid, x->root, 0, 0, &rx, &ry, &child) != 0;
        gdk_x11_display_error_trap_pop_ignored(x->gdk);
        if (from_server) {
            g.inner = {width, height};
            g.client = {rx, ry};
        }
    }
    if (!from_server) {
        int width = 0, height = 0, px = 0, py = 0;
        gtk_window_get_size(window, &width, &height);
        gtk_window_get_position(window, &px, &py);
        g.inner = {to_physical(width, g.scale), to_physical(height, g.scale)};
        g.client = {px * g.scale, py * g.scale};
    }
    if (x) {
        if (auto announced = announced_frame(*x); announced && plausible(*announced, g.inner)) state.frame = announced;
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

// ---- events into the page -------------------------------------------------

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

// ---- the bridge's message handler -------------------------------------------

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (v != nullptr && jsc_value_is_string(v)) {
        char* text = jsc_value_to_string(v);
        out = text;
        g_free(text);
    }
    if (v != nullptr) g_object_unref(v);
    return out;
}

// The bytes of a call that sent them instead of JSON text; none when it did
// not. Only a string is read, in one piece: an array would be read one
// element at a time, and a sparse one can claim billions.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> raw_property(JSCValue* message) {
    JSCValue* v = jsc_value_object_get_property(message, "raw");
    std::expected<std::optional<std::vector<std::uint8_t>>, std::string> out;
    if (v == nullptr || jsc_value_is_undefined(v)) {
        out = std::nullopt;
    } else if (!jsc_value_is_string(v)) {
        out = std::unexpected(std::string(raw_payload_not_bytes));
    } else {
        GBytes* text = jsc_value_to_string_as_bytes(v);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(text, &size));
        auto bytes = raw_payload_bytes(std::string_view(data != nullptr ? data : "", size));
        g_bytes_unref(text);
        if (bytes)
            out = std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
        else
            out = std::unexpected(bytes.error());
    }
    if (v != nullptr) g_object_unref(v);
    return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    auto core = state->app.lock();
    if (!core) {
        webkit_script_message_reply_return_error_message(reply, "application gone");
        return TRUE;
    }
    guarded(*core, [&] {
        // The channel is visible to every page the view loads and to its frames:
        // only the committed top document of the app origin, holding this
        // process's key, may call in.
        const char* uri = state->view != nullptr ? webkit_web_view_get_uri(state->view) : nullptr;
        const bool from_app = state->app_origin_committed && uri != nullptr && is_app_origin(uri) &&
                              jsc_value_is_object(message) && string_property(message, "key") == core->bridge_key;
        if (!from_app) {
            webkit_script_message_reply_return_error_message(reply, "IPC call refused: not from the app origin");
            return;
        }
        auto cmd = string_property(message, "cmd");
        if (!cmd) {
            webkit_script_message_reply_return_error_message(reply, "IPC call without a command name");
            return;
        }
        auto raw = raw_property(message);
        if (!raw) {
            webkit_script_message_reply_return_error_message(reply, raw.error().c_str());
            return;
        }
        InvokeRequest request{*cmd, {}};
        if (*raw)
            request.payload = std::move(**raw);
        else
            request.payload = string_property(message, "args").value_or("{}");

        const AppHandle handle(core);
        BridgeContext context{
            core->config,
            state->registry,
            [handle](std::string_view event, std::string payload) { return handle.emit(event, std::move(payload)); },
            core->event_name_ok,
            [&](const InvokeRequest& r) -> std::optional<InvokeOutcome> {
                if (!core->commands) return std::nullopt;
                return core->commands(r, handle);
            },
        };
        const InvokeOutcome outcome = dispatch_call(context, request);
        if (outcome) {
            JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), outcome->c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
        } else {
            webkit_script_message_reply_return_error_message(reply, outcome.error().c_str());
        }
    });
    return TRUE;
}

// ---- the app origin's assets ------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse response = serve_asset(embedded_assets(), path != nullptr ? path : "/");
    const auto size = static_cast<gint64>(response.body.size());
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    // The page sees a Content-Type header only when it is among these headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
}

// ---- building the window ------------------------------------------------------

// The web view keeps the console's refresh token in local storage, and WebKit
// creates its folders readable by everyone: the app's own folders are made
// private before it uses them.
void make_private_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
}

WebKitWebContext* make_context(const AppCore& core) {
    const auto data = env_or_home("XDG_DATA_HOME", ".local/share");
    const auto cache = env_or_home("XDG_CACHE_HOME", ".cache");
    WebKitWebsiteDataManager* manager;
    if (data.empty()) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        const auto data_dir = (data / core.config.identifier).string();
        const auto cache_dir = (cache / core.config.identifier).string();
        make_private_folder(data_dir);
        make_private_folder(cache_dir);
        manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                  cache_dir.c_str(), nullptr);
        // Cookies are kept in memory unless told where to persist them.
        const auto cookies = (data / core.config.identifier / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    const std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return context;
}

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
    std::shared_ptr<WindowState> state;
    for (auto& w : app->windows) {
        if (w.get() == self) state = w;
    }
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

std::shared_ptr<WindowState> find_state(AppCore& core, const WindowState* raw) {
    for (auto& w : core.windows) {
        if (w.get() == raw) return w;
    }
    return nullptr;
}

void on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
    auto* raw = static_cast<WindowState*>(data);
    auto app = raw->app.lock();
    if (!app) return;
    auto state = find_state(*app, raw);
    if (!state) return;
    GtkWindow* window = GTK_WINDOW(object);
    const int s = scale_of(window);
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    notify(state, {.kind = WindowEvent::Kind::scale_factor_changed,
                   .size = {to_physical(w, s), to_physical(h, s)},
                   .scale_factor = static_cast<double>(s)});
}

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

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* raw = static_cast<WindowState*>(data);
    if (auto app = raw->app.lock()) {
        if (auto state = find_state(*app, raw)) notify(state, {.kind = WindowEvent::Kind::close_requested});
    }
    return FALSE;  // let it close
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* raw = static_cast<WindowState*>(data);
    if (auto app = raw->app.lock()) {
        if (auto state = find_state(*app, raw)) {
            notify(state, {.kind = WindowEvent::Kind::focus_changed, .focused = event->in != 0});
        }
    }
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* raw = static_cast<WindowState*>(data);
    auto app = raw->app.lock();
    if (app) {
        if (auto state = find_state(*app, raw)) notify(state, {.kind = WindowEvent::Kind::destroyed});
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

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow_entry = std::string(app_origin) + "/*";
    const gchar* allow_list[] = {allow_entry.c_str(), nullptr};
    const std::string script = bridge_script(core->bridge_key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string handler(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), state.get());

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

// Xlib ends the process when the display's connection breaks (the X server
// went away); GDK's own handler would do so with no word of why. The line is
// prepared beforehand: the handler may only write it and leave.
std::string display_lost_line;

int on_display_lost(Display*) {
    const ssize_t written = ::write(STDERR_FILENO, display_lost_line.data(), display_lost_line.size());
    (void)written;
    ::_exit(kFatalExit);
}

void watch_display_loss(const std::string& product_name) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    display_lost_line = product_name + ": fatal error in the event loop: lost the connection to the display " +
                        gdk_display_get_name(display) + "\n";
    XSetIOErrorHandler(on_display_lost);
}

struct StartData {
    std::shared_ptr<AppCore> core;
};

gboolean start_app(gpointer data) {
    auto core = static_cast<StartData*>(data)->core;
    guarded(*core, [&] {
        core->windows.push_back(create_window(core));
        if (core->setup) {
            AppHandle handle(core);
            auto result = core->setup(handle);
            if (!result) fatal(*core, "failed to set up the application: " + result.error());
        }
    });
    return G_SOURCE_REMOVE;
}

}  // namespace

// ---- Window ---------------------------------------------------------------------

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
    const auto x = x_window(*w);
    if (!x || !window_manager_supports(*x, "_NET_REQUEST_FRAME_EXTENTS")) return;
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = x->xid;
    request.xclient.message_type = atom(*x, "_NET_REQUEST_FRAME_EXTENTS");
    request.xclient.format = 32;
    gdk_x11_display_error_trap_push(x->gdk);
    XSendEvent(x->display, x->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(x->display);
    gdk_x11_display_error_trap_pop_ignored(x->gdk);
    // The answer is a property on the window; a window manager sets it within
    // moments, and one that does not leaves the frame unknown.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < end) {
        if (announced_frame(*x)) break;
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

// ---- AppHandle --------------------------------------------------------------------

bool AppHandle::emit(std::string_view event, std::string payload_json) const {
    if (core_->event_name_ok && !core_->event_name_ok(event)) return false;
    // The payload goes into page script: only a well-formed JSON value may.
    auto parsed = json::parse(payload_json);
    if (!parsed) return false;
    return emit(event, *parsed);
}

bool AppHandle::emit(std::string_view event, const json::Value& payload) const {
    if (core_->event_name_ok && !core_->event_name_ok(event)) return false;
    auto* pending = new PendingEvent{core_, std::string(event), json::write_compact(payload)};
    // Always queued, never run here: g_main_context_invoke would run it on the
    // calling thread whenever the main loop is not running at that moment.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_pending_event, pending, free_pending_event);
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

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

// ---- App --------------------------------------------------------------------------

App::App(AppConfig config) : core_(std::make_shared<AppCore>()) {
    core_->config = std::move(config);
    core_->bridge_key = random_key();
}

// GTK keeps a window alive until it is destroyed, and its signal handlers
// point into the app's state: the windows go with the app.
App::~App() {
    for (auto& state : core_->windows) {
        if (state->window != nullptr) gtk_widget_destroy(GTK_WIDGET(state->window));
    }
}

void App::add_state(std::type_index type, std::shared_ptr<void> value) { core_->states[type] = std::move(value); }
void App::invoke_handler(CommandTable table) { core_->commands = std::move(table); }
void App::setup(SetupHook hook) { core_->setup = std::move(hook); }
void App::event_name_check(EventNameCheck check) { core_->event_name_ok = std::move(check); }
AppHandle App::handle() const { return AppHandle(core_); }

int App::run() {
    // The page's files come with the program: a build that linked a broken
    // table cannot show anything, and says so before it opens a window.
    if (const auto& assets = load_embedded_assets(); !assets) {
        fatal(*core_, "failed to run the application: the embedded web console is damaged: " + assets.error());
        return kFatalExit;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        fatal(*core_, "failed to run the application: cannot open the display");
        return kFatalExit;
    }
    watch_display_loss(core_->config.product_name);
    // Names are process-wide and may be set only once.
    static const bool named = [&] {
        g_set_prgname(core_->config.product_name.c_str());
        g_set_application_name(core_->config.product_name.c_str());
        return true;
    }();
    (void)named;
    core_->context = make_context(*core_);
    StartData start{core_};
    g_idle_add(start_app, &start);
    gtk_main();
    return core_->exit_code;
}

}  // namespace dovrin::host
