// A build without X11: no window is on X11, and GTK's own view of the window
// serves for its geometry. A lost display ends the program through GDK,
// without a line of ours.
#include "x11_window.h"

namespace dovrin::host::detail {

bool on_x11(GtkWindow*) { return false; }

std::optional<ClientArea> x11_client_area(GtkWindow*) { return std::nullopt; }

std::optional<FrameExtents> x11_announced_frame(GtkWindow*) { return std::nullopt; }

bool x11_request_frame(GtkWindow*) { return false; }

void x11_watch_display_loss(const std::string&) {}

}  // namespace dovrin::host::detail
