// The X11 side of the host's windows: geometry and frame read from the X
// server, the frame request to the window manager, and the display's loss.
#include "x11_window.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

// Last: Xlib's macros (None, Bool, Status, ...) would clash with names above.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

namespace dovrin::host::detail {

namespace {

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

// Xlib ends the process when the display's connection breaks (the X server
// went away); GDK's own handler would do so with no word of why. The line is
// prepared beforehand: the handler may only write it and leave.
std::string display_lost_line;

int on_display_lost(Display*) {
    const ssize_t written = ::write(STDERR_FILENO, display_lost_line.data(), display_lost_line.size());
    (void)written;
    ::_exit(kFatalExit);
}

}  // namespace

bool on_x11(GtkWindow* window) { return x_window(window).has_value(); }

std::optional<ClientArea> x11_client_area(GtkWindow* window) {
    const auto x = x_window(window);
    if (!x) return std::nullopt;
    ::Window root = 0, child = 0;
    int wx = 0, wy = 0, rx = 0, ry = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    gdk_x11_display_error_trap_push(x->gdk);
    const bool answered = XGetGeometry(x->display, x->xid, &root, &wx, &wy, &width, &height, &border, &depth) != 0 &&
                          XTranslateCoordinates(x->display, x->xid, x->root, 0, 0, &rx, &ry, &child) != 0;
    gdk_x11_display_error_trap_pop_ignored(x->gdk);
    if (!answered) return std::nullopt;
    return ClientArea{{width, height}, {rx, ry}};
}

std::optional<FrameExtents> x11_announced_frame(GtkWindow* window) {
    const auto x = x_window(window);
    if (!x) return std::nullopt;
    const auto v = long_property(*x, x->xid, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    if (v.size() != 4) return std::nullopt;
    auto side = [](long value) { return std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(value))}; };
    return FrameExtents{side(v[0]), side(v[1]), side(v[2]), side(v[3])};
}

bool x11_request_frame(GtkWindow* window) {
    const auto x = x_window(window);
    if (!x || !window_manager_supports(*x, "_NET_REQUEST_FRAME_EXTENTS")) return false;
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = x->xid;
    request.xclient.message_type = atom(*x, "_NET_REQUEST_FRAME_EXTENTS");
    request.xclient.format = 32;
    gdk_x11_display_error_trap_push(x->gdk);
    XSendEvent(x->display, x->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(x->display);
    gdk_x11_display_error_trap_pop_ignored(x->gdk);
    return true;
}

void x11_watch_display_loss(const std::string& product_name) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    display_lost_line = product_name + ": fatal error in the event loop: lost the connection to the display " +
                        gdk_display_get_name(display) + "\n";
    XSetIOErrorHandler(on_display_lost);
}

}  // namespace dovrin::host::detail
