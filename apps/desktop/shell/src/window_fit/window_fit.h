#pragma once
// Keeps the program's one window inside the usable part of its monitor: the
// first fit before the window is shown, and a refit whenever the window lands
// on another monitor or its monitor's scale factor changes.
//
// Nothing here knows GTK. The window is reached through `FitWindow`, which the
// host implements over its real window; tests implement it over a fake.
//
// Every size and position is in physical (device) pixels: a size is unsigned
// 32-bit, a position signed 32-bit. The inner size is the client area, the
// outer size includes the frame and title bar, and a window position is the
// outer top-left corner.

#include <bit>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "geometry.h"

namespace dovrin {

// A rectangle of the desktop in physical pixels.
struct WorkArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WorkArea&) const = default;
};

// One monitor as the platform reports it.
struct Monitor {
    PhysicalPosition position;  // top-left corner of the whole monitor
    PhysicalSize size;          // the whole monitor
    // The monitor less what panels, task bars and docks reserve; the fit
    // places the window only here.
    WorkArea work_area;
    // Physical pixels per logical pixel (1.0, 1.5, 2.0, ...).
    double scale_factor = 1.0;
};

// The window events the fit reacts to; everything else (resize, focus, close
// requests, theme changes, ...) arrives as `OtherWindowEvent` and is ignored.
struct WindowMoved {
    PhysicalPosition position;  // the new outer position
};
struct ScaleFactorChanged {
    double scale_factor = 1.0;   // the new scale factor
    PhysicalSize new_inner_size;  // the size the platform suggests for it
};
struct OtherWindowEvent {};
using WindowEvent = std::variant<WindowMoved, ScaleFactorChanged, OtherWindowEvent>;

// A failed window operation carries the platform's own text.
template <class T>
using WindowResult = std::expected<T, std::string>;

using WindowEventListener = std::function<void(const WindowEvent&)>;

// The window operations the fit needs. All are called on the main thread and
// must answer without waiting on another thread. Any of them may fail with a
// text; the fit passes that text on unchanged.
class FitWindow {
public:
    virtual ~FitWindow() = default;

    // Whether the window is maximized / covers its monitor in fullscreen mode.
    // The fit leaves such a window alone.
    [[nodiscard]] virtual WindowResult<bool> is_maximized() const = 0;
    [[nodiscard]] virtual WindowResult<bool> is_fullscreen() const = 0;

    // The monitor that holds the window (for a window not shown yet, whichever
    // monitor the platform would place it on); none when the platform cannot
    // tell.
    [[nodiscard]] virtual WindowResult<std::optional<Monitor>> current_monitor() const = 0;
    // The primary monitor; none when there is no monitor at all.
    [[nodiscard]] virtual WindowResult<std::optional<Monitor>> primary_monitor() const = 0;

    // Client area, and client area plus frame and title bar, both as the
    // window system has them now (so the two read in a row belong together).
    // Without a decorating window manager both are the same; a frame that
    // cannot be right is left out.
    [[nodiscard]] virtual WindowResult<PhysicalSize> inner_size() const = 0;
    [[nodiscard]] virtual WindowResult<PhysicalSize> outer_size() const = 0;

    // Makes `size` the smallest client area the user can resize the window
    // to, replacing any earlier minimum (the configured one included).
    [[nodiscard]] virtual WindowResult<void> set_min_inner_size(PhysicalSize size) = 0;
    // Resizes the client area.
    [[nodiscard]] virtual WindowResult<void> set_inner_size(PhysicalSize size) = 0;
    // Moves the outer top-left corner.
    [[nodiscard]] virtual WindowResult<void> set_outer_position(PhysicalPosition position) = 0;
    // Makes the window visible.
    [[nodiscard]] virtual WindowResult<void> show() = 0;

    // Learns, before the window is first shown, the frame that the window
    // manager will put around it, so that `outer_size` includes it from then
    // on. A hidden window has no frame yet, and a fit without it would leave
    // the shown window too large and off centre by the frame's size. Waits a
    // bounded time; without a window manager, or when none answers, the frame
    // stays none.
    virtual void await_frame() = 0;

    // Runs `then` on the main thread once the window's size and frame have
    // stopped changing (after a bounded wait at most). A change of scale
    // reaches the window in steps: the scale first, its new size and frame a
    // moment later, and sizes read in between do not belong together. `then`
    // is dropped if the window goes away first.
    virtual void when_settled(std::function<void()> then) = 0;

    // Registers `listener` for every later event of this window, called on the
    // main thread; the moves that `set_outer_position` causes are reported to
    // it like any other. The window keeps the listener as long as it lives.
    virtual void on_window_event(WindowEventListener listener) = 0;

    // Another handle on the same window. The refit listener keeps one; since
    // the window in turn keeps the listener, the handle should not keep the
    // window alive by itself.
    [[nodiscard]] virtual std::unique_ptr<FitWindow> clone() const = 0;
};

// What the refit listener remembers of the monitor it last saw the window on.
struct MonitorSnapshot {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;

    // Scale factors compare by bit pattern: 0.0 and -0.0 differ, a NaN equals
    // the same NaN. Any difference at all counts as another monitor.
    friend bool operator==(const MonitorSnapshot& a, const MonitorSnapshot& b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
               std::bit_cast<std::uint64_t>(a.scale_factor) == std::bit_cast<std::uint64_t>(b.scale_factor);
    }
};

// The outcome of one fit: the client area to have, the smallest client area
// to allow, and where the outer top-left corner goes.
struct FitResult {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const FitResult&) const = default;
};

// Shrinks (never enlarges) the client area so that the window with its frame
// fits inside 90% of the work area and a margin, sets a minimum size scaled to
// the monitor but never above the fitted size, and centres the outer frame in
// the work area. A scale factor that is not finite and positive counts as 1.
// Pure arithmetic: cannot fail.
[[nodiscard]] FitResult fit_window_to_work_area(WorkArea work_area, double scale_factor,
                                                std::uint32_t inner_width, std::uint32_t inner_height,
                                                std::uint32_t outer_width, std::uint32_t outer_height) noexcept;

// Fits the window into the work area of its monitor (the primary one when the
// window's own is unknown) and centres it. A maximized or fullscreen window,
// or one with no monitor at all, is left as it is. The first failing window
// operation ends the fit; the ones before it have taken effect.
[[nodiscard]] WindowResult<void> fit_main_window(FitWindow& window);

// The work area and scale factor of the window's monitor, else of the primary
// monitor; none when neither is known. Query failures count as "unknown".
[[nodiscard]] std::optional<MonitorSnapshot> monitor_snapshot(const FitWindow& window);

// An optional snapshot behind a lock that remembers a holder's failure: once a
// change made under it has failed, the slot refuses every later change and
// keeps its value.
class SnapshotSlot {
public:
    explicit SnapshotSlot(std::optional<MonitorSnapshot> initial) : value_(initial) {}

    // Runs `change` on the stored snapshot under the lock and answers true;
    // answers false without running it once the failure mark is set. If
    // `change` throws, the mark is set and the exception goes on.
    template <class F>
    bool with_lock(F&& change) {
        std::lock_guard lock(mutex_);
        if (failed_) return false;
        try {
            change(value_);
        } catch (...) {
            failed_ = true;
            throw;
        }
        return true;
    }

private:
    std::mutex mutex_;
    bool failed_ = false;
    std::optional<MonitorSnapshot> value_;
};

// What the window keeps as its event listener: its own handle on the window,
// the monitor last seen, and whether a refit already waits for the window to
// settle (so that the events of one change lead to one refit).
struct RefitListener {
    RefitListener(std::unique_ptr<FitWindow> w, std::optional<MonitorSnapshot> initial)
        : window(std::move(w)), stored(initial) {}

    std::shared_ptr<FitWindow> window;
    SnapshotSlot stored;
    std::shared_ptr<bool> refit_waiting = std::make_shared<bool>(false);
};

// The listener's body. A scale change always refits; a move refits only when
// the window's monitor differs from the one last seen (so the move that a refit
// itself causes does not refit again). The refit runs once the window has
// settled (`FitWindow::when_settled`), with the size and frame the change left;
// several triggers before that give one refit. A failed refit writes
// "[window-fit] <error>" to standard error and is otherwise dropped.
void refit_on_window_event(RefitListener& listener, const WindowEvent& event);

// Learns the frame the window will get, fits the hidden window, then
// registers the refit listener, then shows it. A failed fit leaves the window
// hidden with no listener; its error, or a failed show, is returned.
[[nodiscard]] WindowResult<void> install_window_fit(FitWindow& window);

}  // namespace dovrin
