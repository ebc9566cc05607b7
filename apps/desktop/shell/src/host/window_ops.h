// The operations under the host's windows: the live GTK window behind a
// state, pixel conversions at the window's scale, monitors, the geometry of
// the window at one moment, and the listener's notification.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>

#include "app_core.h"

namespace dovrin::host::detail {

// The GTK window, unless it has been destroyed.
[[nodiscard]] WindowResult<GtkWindow*> live(const std::shared_ptr<WindowState>& state);

// The window's own state as the app holds it, from the raw pointer that GTK
// hands to signal handlers; none once the app has let it go.
[[nodiscard]] std::shared_ptr<WindowState> window_state_of(AppCore& core, const WindowState* raw);

[[nodiscard]] int scale_of(GtkWindow* window);
[[nodiscard]] std::uint32_t to_physical(int logical, int scale);
// Physical to logical pixels. GTK lays windows out in whole logical pixels, so
// at a scale above 1 an odd physical size or position has no exact logical
// form: sizes round down and positions up, which keeps the window inside the
// rectangle it was asked to take.
[[nodiscard]] int size_to_logical(std::uint32_t physical, int scale);
[[nodiscard]] int position_to_logical(std::int32_t physical, int scale);

[[nodiscard]] Monitor monitor_record(GdkMonitor* monitor);

// The window's geometry, all of it read at one moment. A mapped X11 window
// answers from the X server: its own size and place, in device pixels, and the
// frame its window manager announces. Before it is mapped, the size is the one
// GTK will give it; the frame is what the window manager announced in answer
// to Window::await_frame, else none.
[[nodiscard]] WindowGeometry geometry_of(WindowState& state, GtkWindow* window);
[[nodiscard]] PhysicalSize outer_of(const WindowGeometry& g);
[[nodiscard]] PhysicalPosition outer_position_of(const WindowGeometry& g);

// Hands `event` to the window's listener, if it has one.
void notify(const std::shared_ptr<WindowState>& state, const WindowEvent& event);

}  // namespace dovrin::host::detail
