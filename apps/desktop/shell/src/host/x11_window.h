// What the host reads from the X server itself rather than through GTK: a
// window's client area in device pixels, the frame its window manager
// announces, and the loss of the display's connection. The build picks
// x11_window.cpp when X11 is there and x11_window_none.cpp otherwise, where
// every answer is "not on X11" and GTK's own view of the window serves.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "app_core.h"

namespace dovrin::host::detail {

// Whether GDK shows the realized `window` through X11.
[[nodiscard]] bool on_x11(GtkWindow* window);

// The client area as the X server has it now: its size and its position on
// the screen. None off X11, or when the server does not answer.
struct ClientArea {
    PhysicalSize size;
    PhysicalPosition position;
};
[[nodiscard]] std::optional<ClientArea> x11_client_area(GtkWindow* window);

// The frame that the window manager announces for the window; none when it
// announces none. The values are CARDINALs, read as signed 32-bit so that a
// broken one shows as negative.
[[nodiscard]] std::optional<FrameExtents> x11_announced_frame(GtkWindow* window);

// Asks the window manager for the frame it will give the window, which it
// answers with an announced frame. False, and nothing asked, when no window
// manager that supports the request runs.
bool x11_request_frame(GtkWindow* window);

// When the connection to the X display breaks, writes one line on standard
// error, under the product's name, and ends the process with kFatalExit.
void x11_watch_display_loss(const std::string& product_name);

}  // namespace dovrin::host::detail
