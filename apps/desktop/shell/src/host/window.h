// The one kind of window the program has: a top-level window holding the web
// view. Every size and position here is in physical pixels; the operations
// run on the main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "geometry.h"

namespace dovrin::host {

namespace detail {
struct WindowState;
}

using dovrin::PhysicalPosition;
using dovrin::PhysicalSize;

struct Monitor {
    std::string name;
    PhysicalPosition position;  // the whole monitor
    PhysicalSize size;
    PhysicalPosition work_position;  // less the panels and docks
    PhysicalSize work_size;
    double scale_factor = 1.0;
};

struct WindowEvent {
    enum class Kind { moved, scale_factor_changed, resized, close_requested, destroyed, focus_changed };
    Kind kind = Kind::moved;
    PhysicalPosition position{};  // moved: the new outer position
    PhysicalSize size{};          // resized; scale_factor_changed: the suggested inner size
    double scale_factor = 1.0;    // scale_factor_changed
    bool focused = false;         // focus_changed
};

template <class T>
using WindowResult = std::expected<T, std::string>;

class Window {
public:
    explicit Window(std::shared_ptr<detail::WindowState> state) : state_(std::move(state)) {}

    [[nodiscard]] const std::string& label() const;

    [[nodiscard]] WindowResult<bool> is_maximized() const;
    [[nodiscard]] WindowResult<bool> is_fullscreen() const;
    [[nodiscard]] WindowResult<std::optional<Monitor>> current_monitor() const;
    [[nodiscard]] WindowResult<std::optional<Monitor>> primary_monitor() const;
    [[nodiscard]] WindowResult<double> scale_factor() const;
    [[nodiscard]] WindowResult<PhysicalSize> inner_size() const;
    [[nodiscard]] WindowResult<PhysicalSize> outer_size() const;
    [[nodiscard]] WindowResult<PhysicalPosition> outer_position() const;
    [[nodiscard]] WindowResult<void> set_min_size(PhysicalSize size) const;
    [[nodiscard]] WindowResult<void> set_size(PhysicalSize inner) const;
    [[nodiscard]] WindowResult<void> set_position(PhysicalPosition outer) const;
    [[nodiscard]] WindowResult<void> show() const;

    // Before the window is first shown: asks the window manager for the frame
    // it will give the window and waits a bounded time for the answer, so that
    // outer_size includes the frame from then on. Without a window manager
    // the frame stays none.
    void await_frame() const;
    // Runs `then` on the main thread once the window's size, frame and scale
    // have stopped changing, or after a bounded wait; dropped when the window
    // is destroyed first.
    void when_settled(std::function<void()> then) const;

    // Replaces the window's event listener; it is called on the main thread.
    void on_window_event(std::function<void(const WindowEvent&)> listener) const;

private:
    std::shared_ptr<detail::WindowState> state_;
};

}  // namespace dovrin::host
