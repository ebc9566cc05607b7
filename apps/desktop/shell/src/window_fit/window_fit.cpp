#include "window_fit/window_fit.h"

#include "platform/system.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dovrin {

namespace {

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Base margin and minimum client area in logical pixels.
constexpr double margin_logical = 16.0;
constexpr double min_width_logical = 900.0;
constexpr double min_height_logical = 560.0;

constexpr std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a >= b ? a - b : 0; }

// Rounds half away from zero and clamps into the unsigned 32-bit range.
std::uint32_t nearest(double v) {
    const double r = std::round(v);
    if (!(r > 0.0)) return 0;
    if (r >= static_cast<double>(u32_max)) return u32_max;
    return static_cast<std::uint32_t>(r);
}

// The room one axis of the work area leaves for frame and client: 90% of it,
// or the side less a margin on both ends, whichever is smaller. Worked in 64
// bits so that neither 9 x side nor 2 x margin can wrap.
std::uint32_t room(std::uint32_t side, std::uint32_t margin) {
    const std::uint64_t ninety_percent = std::uint64_t{side} * 9 / 10;
    const std::uint64_t margins = std::uint64_t{margin} * 2;
    const std::uint64_t inside_margins = side >= margins ? side - margins : 0;
    return static_cast<std::uint32_t>(std::min(ninety_percent, inside_margins));
}

// Where the outer frame starts so that it sits in the middle of the work
// area's side; an odd spare pixel goes to the far end. A frame wider than the
// side starts at the work area's origin.
std::int32_t centred(std::int32_t origin, std::uint32_t side, std::uint32_t frame, std::uint32_t client) {
    const std::uint64_t outer = std::uint64_t{frame} + client;
    const std::uint64_t spare = side >= outer ? side - outer : 0;
    const std::int64_t at = std::int64_t{origin} + static_cast<std::int64_t>(spare >> 1);
    // Only a work area starting near the end of the coordinate range could
    // leave it; keep the window at that end rather than wrap to the other.
    return static_cast<std::int32_t>(std::min<std::int64_t>(at, std::numeric_limits<std::int32_t>::max()));
}

MonitorSnapshot snapshot_of(const Monitor& monitor) {
    return MonitorSnapshot{monitor.work_area.x, monitor.work_area.y, monitor.work_area.width,
                           monitor.work_area.height, monitor.scale_factor};
}

void report_refit_failure(const std::string& error) { platform::write_error_line("[window-fit] " + error); }

}  // namespace

FitResult fit_window_to_work_area(WorkArea work_area, double scale_factor, std::uint32_t inner_width,
                                  std::uint32_t inner_height, std::uint32_t outer_width,
                                  std::uint32_t outer_height) noexcept {
    // Subnormal positive factors are kept: they are odd but still a size ratio.
    const double s = std::isfinite(scale_factor) && scale_factor > 0.0 ? scale_factor : 1.0;
    const std::uint32_t margin = nearest(margin_logical * s);

    const std::uint32_t frame_width = saturating_sub(outer_width, inner_width);
    const std::uint32_t frame_height = saturating_sub(outer_height, inner_height);

    const std::uint32_t max_width = std::max(saturating_sub(room(work_area.width, margin), frame_width), 1u);
    const std::uint32_t max_height = std::max(saturating_sub(room(work_area.height, margin), frame_height), 1u);

    FitResult r;
    r.width = std::max(std::min(max_width, inner_width), 1u);
    r.height = std::max(std::min(max_height, inner_height), 1u);
    r.min_width = std::min(nearest(min_width_logical * s), r.width);
    r.min_height = std::min(nearest(s * min_height_logical), r.height);
    r.x = centred(work_area.x, work_area.width, frame_width, r.width);
    r.y = centred(work_area.y, work_area.height, frame_height, r.height);
    return r;
}

WindowResult<void> fit_main_window(FitWindow& window) {
    const auto maximized = window.is_maximized();
    if (!maximized) return std::unexpected(maximized.error());
    if (*maximized) return {};

    const auto fullscreen = window.is_fullscreen();
    if (!fullscreen) return std::unexpected(fullscreen.error());
    if (*fullscreen) return {};

    const auto current = window.current_monitor();
    if (!current) return std::unexpected(current.error());
    // Asked even when the current monitor is known, so a failing primary
    // query fails the fit either way.
    const auto primary = window.primary_monitor();
    if (!primary) return std::unexpected(primary.error());

    const std::optional<Monitor>& monitor = current->has_value() ? *current : *primary;
    if (!monitor) return {};

    const auto inner = window.inner_size();
    if (!inner) return std::unexpected(inner.error());
    const auto outer = window.outer_size();
    if (!outer) return std::unexpected(outer.error());

    const PhysicalSize target = *inner;
    auto outer_for = [](std::uint32_t outer_side, std::uint32_t inner_side, std::uint32_t target_side) {
        const std::uint64_t side = std::uint64_t{saturating_sub(outer_side, inner_side)} + target_side;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(side, u32_max));
    };
    const std::uint32_t outer_width = outer_for(outer->width, inner->width, target.width);
    const std::uint32_t outer_height = outer_for(outer->height, inner->height, target.height);

    const FitResult r = fit_window_to_work_area(monitor->work_area, monitor->scale_factor, target.width,
                                                target.height, outer_width, outer_height);

    // Always set: it replaces the configured minimum, which may not fit a
    // small monitor.
    if (auto done = window.set_min_inner_size({r.min_width, r.min_height}); !done) return done;
    if (PhysicalSize fitted{r.width, r.height}; fitted != target) {
        if (auto done = window.set_inner_size(fitted); !done) return done;
    }
    // Always set: every fit re-centres the window, wherever it stood.
    return window.set_outer_position({r.x, r.y});
}

std::optional<MonitorSnapshot> monitor_snapshot(const FitWindow& window) {
    if (auto current = window.current_monitor(); current && *current) return snapshot_of(**current);
    if (auto primary = window.primary_monitor(); primary && *primary) return snapshot_of(**primary);
    return std::nullopt;
}

void refit_on_window_event(RefitListener& listener, const WindowEvent& event) {
    const bool scale_changed = std::holds_alternative<ScaleFactorChanged>(event);
    if (!scale_changed && !std::holds_alternative<WindowMoved>(event)) return;

    // Taken before the lock: nothing that can call into the window runs under it.
    const std::optional<MonitorSnapshot> now = monitor_snapshot(*listener.window);
    bool changed = false;
    listener.stored.with_lock([&](std::optional<MonitorSnapshot>& stored) {
        changed = now.has_value() && (!stored.has_value() || *stored != *now);
        stored = now;
    });

    if (!scale_changed && !changed) return;
    if (*listener.refit_waiting) return;  // the refit already queued covers this one
    *listener.refit_waiting = true;
    // The handles, not the listener: the window may replace its listener
    // before it settles.
    listener.window->when_settled([window = listener.window, waiting = listener.refit_waiting] {
        *waiting = false;
        if (auto fitted = fit_main_window(*window); !fitted) report_refit_failure(fitted.error());
    });
}

WindowResult<void> install_window_fit(FitWindow& window) {
    window.await_frame();
    if (auto fitted = fit_main_window(window); !fitted) return fitted;

    auto listener = std::make_shared<RefitListener>(window.clone(), monitor_snapshot(window));
    window.on_window_event([listener](const WindowEvent& event) { refit_on_window_event(*listener, event); });

    return window.show();
}

}  // namespace dovrin
