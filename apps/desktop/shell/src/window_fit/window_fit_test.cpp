#include "window_fit/window_fit.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dovrin {
namespace {

// A desktop with monitors and one window, shared by every handle on that
// window, behaving as a real window system does where the fit could be misled:
// - The window manager frames the window only when it is shown; before that
//   the outer size is the inner size, unless the frame was asked for
//   (`await_frame`).
// - A change of the monitor's scale reaches the window in steps: the scale
//   event first, while the inner size still answers the old size and the outer
//   size already the new one; the new size settles a moment later.
// The window's monitor is the one that holds the centre of its outer frame,
// as a window manager would place it. What the window system does later (the
// moves the window itself makes, the settling of a scale change, the window
// manager's configure event when it frames the window) is queued and happens
// in `deliver_pending_events`.
struct Desktop {
    std::vector<Monitor> monitors;
    std::size_t primary = 0;

    bool maximized = false;
    bool fullscreen = false;
    bool visible = false;
    bool window_manager = true;
    bool frame_asked = false;
    PhysicalPosition position{0, 0};
    PhysicalSize inner{1280, 800};
    std::optional<PhysicalSize> stale_inner;  // what inner_size answers while a scale change settles
    PhysicalSize wm_frame{16, 39};            // the frame the window manager gives a shown window
    std::optional<PhysicalSize> min_inner;

    std::map<std::string, std::string> failing;  // operation name -> its error text
    std::vector<std::string> calls;               // every operation, in order
    std::vector<WindowEventListener> listeners;
    std::deque<std::function<void()>> pending;

    PhysicalSize frame() const {
        return window_manager && (visible || frame_asked) ? wm_frame : PhysicalSize{0, 0};
    }
    PhysicalSize outer() const { return {inner.width + frame().width, inner.height + frame().height}; }

    std::optional<Monitor> monitor_holding_window() const {
        const std::int64_t cx = std::int64_t{position.x} + outer().width / 2;
        const std::int64_t cy = std::int64_t{position.y} + outer().height / 2;
        for (const auto& m : monitors) {
            if (cx >= m.position.x && cx < m.position.x + std::int64_t{m.size.width} && cy >= m.position.y &&
                cy < m.position.y + std::int64_t{m.size.height})
                return m;
        }
        return std::nullopt;
    }

    void fire(const WindowEvent& event) {
        for (auto& l : listeners) l(event);
    }
    void deliver_pending_events() {
        while (!pending.empty()) {
            auto next = std::move(pending.front());
            pending.pop_front();
            next();
        }
    }
    // The user drags the window somewhere.
    void user_moves_to(PhysicalPosition to) {
        position = to;
        fire(WindowMoved{to});
    }
    // The monitor the window is on changes its scale; the window keeps its
    // logical size, so its physical size follows the factor, a moment later.
    void change_scale(std::size_t monitor, double to) {
        const double from = monitors[monitor].scale_factor;
        monitors[monitor].scale_factor = to;
        stale_inner = inner;
        inner = {static_cast<std::uint32_t>(inner.width / from * to),
                 static_cast<std::uint32_t>(inner.height / from * to)};
        pending.push_back([this] {
            stale_inner.reset();
            fire(OtherWindowEvent{});  // resized
        });
        fire(ScaleFactorChanged{to, inner});
        // The window system's configure event of the new size also reports
        // the (unchanged) position.
        fire(WindowMoved{position});
    }
    std::size_t count(const std::string& op) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.rfind(op, 0) == 0;
        return n;
    }
};

// A handle on the desktop's window. Like a real window handle it does not own
// the window: the window keeps its listeners, which keep handles, so owning
// handles would keep each other alive forever. The test owns the desktop.
class FakeWindow : public FitWindow {
public:
    explicit FakeWindow(const std::shared_ptr<Desktop>& desktop) : desktop_(desktop) {}

    WindowResult<bool> is_maximized() const override {
        return answer("is_maximized", d()->maximized);
    }
    WindowResult<bool> is_fullscreen() const override {
        return answer("is_fullscreen", d()->fullscreen);
    }
    WindowResult<std::optional<Monitor>> current_monitor() const override {
        return answer("current_monitor", d()->monitor_holding_window());
    }
    WindowResult<std::optional<Monitor>> primary_monitor() const override {
        std::optional<Monitor> m;
        if (d()->primary < d()->monitors.size()) m = d()->monitors[d()->primary];
        return answer("primary_monitor", m);
    }
    WindowResult<PhysicalSize> inner_size() const override {
        return answer("inner_size", d()->stale_inner.value_or(d()->inner));
    }
    WindowResult<PhysicalSize> outer_size() const override { return answer("outer_size", d()->outer()); }
    WindowResult<void> set_min_inner_size(PhysicalSize size) override {
        return act("set_min_inner_size " + str(size), [&] { d()->min_inner = size; });
    }
    WindowResult<void> set_inner_size(PhysicalSize size) override {
        return act("set_inner_size " + str(size), [&] { d()->inner = size; });
    }
    WindowResult<void> set_outer_position(PhysicalPosition p) override {
        return act("set_outer_position " + std::to_string(p.x) + "," + std::to_string(p.y), [&] {
            d()->position = p;
            Desktop* desktop = d();
            desktop->pending.push_back([desktop, p] { desktop->fire(WindowMoved{p}); });
        });
    }
    WindowResult<void> show() override {
        return act("show", [&] {
            d()->visible = true;
            // The window manager frames the window and reports where it put it.
            Desktop* desktop = d();
            if (desktop->window_manager) desktop->pending.push_back([desktop] { desktop->fire(WindowMoved{desktop->position}); });
        });
    }
    void await_frame() override {
        d()->calls.push_back("await_frame");
        d()->frame_asked = true;
    }
    void when_settled(std::function<void()> then) override {
        // Behind whatever the window system still has to deliver.
        if (d()->stale_inner)
            d()->pending.push_back(std::move(then));
        else
            then();
    }
    void on_window_event(WindowEventListener listener) override {
        d()->calls.push_back("on_window_event");
        d()->listeners.push_back(std::move(listener));
    }
    std::unique_ptr<FitWindow> clone() const override { return std::make_unique<FakeWindow>(*this); }

private:
    static std::string str(PhysicalSize s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

    template <class T>
    WindowResult<T> answer(const std::string& op, T value) const {
        d()->calls.push_back(op);
        if (auto f = d()->failing.find(op); f != d()->failing.end()) return std::unexpected(f->second);
        return value;
    }
    template <class F>
    WindowResult<void> act(const std::string& call, F apply) {
        d()->calls.push_back(call);
        const std::string op = call.substr(0, call.find(' '));
        if (auto f = d()->failing.find(op); f != d()->failing.end()) return std::unexpected(f->second);
        apply();
        return {};
    }

    // The desktop outlives every handle within a test.
    Desktop* d() const { return desktop_.lock().get(); }

    std::weak_ptr<Desktop> desktop_;
};

Monitor monitor_at(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t panel,
                   double scale) {
    return Monitor{{x, y}, {w, h}, {x, y, w, h - panel}, scale};
}

// Primary 1920x1080 with a 40-pixel panel; a 1366x768 laptop screen to its
// right with the same panel.
std::shared_ptr<Desktop> two_monitor_desktop() {
    auto d = std::make_shared<Desktop>();
    d->monitors = {monitor_at(0, 0, 1920, 1080, 40, 1.0), monitor_at(1920, 0, 1366, 768, 40, 1.0)};
    return d;
}

class WindowFit : public ::testing::Test {
protected:
    std::shared_ptr<Desktop> desktop = two_monitor_desktop();
    FakeWindow window{desktop};

    // Installs the fit and forgets the calls it made, so tests see only what
    // later events cause.
    void install_and_settle() {
        ASSERT_TRUE(install_window_fit(window));
        desktop->deliver_pending_events();
        desktop->calls.clear();
    }
};

TEST_F(WindowFit, FirstFitCentresThenRegistersListenerThenShows) {
    ASSERT_TRUE(install_window_fit(window));
    const std::vector<std::string> expected = {
        "await_frame", "is_maximized", "is_fullscreen", "current_monitor", "primary_monitor", "inner_size", "outer_size",
        "set_min_inner_size 900x560",
        // size unchanged: no resize request
        "set_outer_position 312,100",
        // the snapshot: the current monitor answered, so the primary is not asked
        "current_monitor", "on_window_event", "show"};
    EXPECT_EQ(desktop->calls, expected);
    EXPECT_TRUE(desktop->visible);
}

TEST_F(WindowFit, FirstFitShrinksAWindowTooLargeForItsMonitor) {
    desktop->monitors = {monitor_at(0, 0, 1366, 768, 40, 1.0)};
    ASSERT_TRUE(install_window_fit(window));
    EXPECT_EQ(desktop->inner, (PhysicalSize{1213, 616}));
    EXPECT_EQ(desktop->min_inner, (PhysicalSize{900, 560}));
    EXPECT_EQ(desktop->position, (PhysicalPosition{68, 36}));
    EXPECT_EQ(desktop->count("set_inner_size"), 1u);
}

TEST_F(WindowFit, UsesThePrimaryMonitorWhenTheWindowsOwnIsUnknown) {
    desktop->visible = true;
    desktop->position = {-5000, -5000};  // off every monitor
    desktop->primary = 1;
    ASSERT_TRUE(fit_main_window(window));
    EXPECT_EQ(desktop->position, (PhysicalPosition{1920 + 68, 36}));
    EXPECT_EQ(desktop->inner, (PhysicalSize{1213, 616}));
}

TEST_F(WindowFit, NoMonitorAtAllChangesNothing) {
    desktop->monitors.clear();
    ASSERT_TRUE(fit_main_window(window));
    EXPECT_EQ(desktop->calls, (std::vector<std::string>{"is_maximized", "is_fullscreen", "current_monitor",
                                                         "primary_monitor"}));
    EXPECT_FALSE(monitor_snapshot(window).has_value());
}

TEST_F(WindowFit, MaximizedOrFullscreenWindowIsLeftAlone) {
    struct Case {
        bool maximized, fullscreen;
        std::vector<std::string> calls;
    } cases[] = {
        {true, false, {"is_maximized"}},
        {false, true, {"is_maximized", "is_fullscreen"}},
        {true, true, {"is_maximized"}},
    };
    for (const auto& c : cases) {
        desktop->calls.clear();
        desktop->maximized = c.maximized;
        desktop->fullscreen = c.fullscreen;
        ASSERT_TRUE(fit_main_window(window));
        EXPECT_EQ(desktop->calls, c.calls) << c.maximized << c.fullscreen;
    }
}

TEST_F(WindowFit, FirstFailingOperationEndsTheFitWithItsText) {
    // The 1366x768 monitor makes the fit resize, so every step runs.
    desktop->visible = true;
    desktop->monitors = {monitor_at(0, 0, 1366, 768, 40, 1.0)};
    const char* steps[] = {"is_maximized", "is_fullscreen", "current_monitor", "primary_monitor", "inner_size",
                           "outer_size", "set_min_inner_size", "set_inner_size", "set_outer_position"};
    for (const char* failing : steps) {
        auto d = std::make_shared<Desktop>(*desktop);
        d->failing[failing] = std::string(failing) + " refused";
        FakeWindow w(d);
        auto r = fit_main_window(w);
        ASSERT_FALSE(r) << failing;
        EXPECT_EQ(r.error(), std::string(failing) + " refused");
        // The failing operation was the last one tried.
        EXPECT_EQ(d->calls.back().substr(0, d->calls.back().find(' ')), failing);
    }
}

TEST_F(WindowFit, FailingPrimaryQueryFailsEvenWithACurrentMonitor) {
    desktop->failing["primary_monitor"] = "no primary";
    auto r = fit_main_window(window);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no primary");
    // ...but the snapshot does not need the primary monitor.
    EXPECT_EQ(monitor_snapshot(window), (MonitorSnapshot{0, 0, 1920, 1040, 1.0}));
}

TEST_F(WindowFit, SnapshotFallsBackToPrimaryAndDropsQueryErrors) {
    desktop->failing["current_monitor"] = "gone";
    EXPECT_EQ(monitor_snapshot(window), (MonitorSnapshot{0, 0, 1920, 1040, 1.0}));
    desktop->failing["primary_monitor"] = "gone too";
    EXPECT_EQ(monitor_snapshot(window), std::nullopt);
}

TEST_F(WindowFit, FailedFirstFitLeavesTheWindowHiddenWithoutListener) {
    desktop->failing["outer_size"] = "no frame extents";
    auto r = install_window_fit(window);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no frame extents");
    EXPECT_FALSE(desktop->visible);
    EXPECT_TRUE(desktop->listeners.empty());
    EXPECT_EQ(desktop->count("show"), 0u);
}

TEST_F(WindowFit, FailedShowIsReturned) {
    desktop->failing["show"] = "cannot map";
    auto r = install_window_fit(window);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot map");
}

TEST_F(WindowFit, MoveWithinTheSameMonitorDoesNotRefit) {
    install_and_settle();
    desktop->user_moves_to({100, 50});
    desktop->user_moves_to({400, 200});
    EXPECT_EQ(desktop->count("set_"), 0u);
    EXPECT_EQ(desktop->position, (PhysicalPosition{400, 200}));
}

TEST_F(WindowFit, MoveOntoAnotherMonitorShrinksAndRecentresThere) {
    install_and_settle();
    desktop->user_moves_to({1700, 300});  // centre lands on the laptop screen
    EXPECT_EQ(desktop->inner, (PhysicalSize{1213, 616}));
    EXPECT_EQ(desktop->position, (PhysicalPosition{1920 + 68, 36}));
    EXPECT_EQ(desktop->count("set_outer_position"), 1u);

    // The refit's own move lands on the same monitor: no second refit.
    desktop->calls.clear();
    desktop->deliver_pending_events();
    EXPECT_EQ(desktop->count("set_"), 0u);

    // Back to the first monitor: re-centred there, but never enlarged.
    desktop->user_moves_to({200, 200});
    EXPECT_EQ(desktop->inner, (PhysicalSize{1213, 616}));
    EXPECT_EQ(desktop->position, (PhysicalPosition{(1920 - 1229) / 2, (1040 - 655) / 2}));
}

TEST_F(WindowFit, ScaleChangeAlwaysRefits) {
    install_and_settle();
    // The user made the window larger than the work area; resizes never refit.
    desktop->inner = {1900, 1060};
    desktop->fire(OtherWindowEvent{});
    EXPECT_EQ(desktop->calls, std::vector<std::string>{});

    // Same monitor, same snapshot: a scale event refits anyway.
    desktop->fire(ScaleFactorChanged{1.0, {1900, 1060}});
    EXPECT_EQ(desktop->inner, (PhysicalSize{1712, 897}));
    EXPECT_EQ(desktop->position, (PhysicalPosition{96, 52}));

    // A real scale change: the minimum follows the new factor.
    desktop->change_scale(0, 1.25);
    desktop->deliver_pending_events();
    EXPECT_EQ(desktop->min_inner, (PhysicalSize{1125, 700}));
}

// The window system reports a scale change before the window has its new
// size; a fit at that moment reads the old inner size with the new outer
// size, takes the difference for a frame, and shrinks the window to a
// fraction. The refit waits until the window has settled, and the events of
// the change (the scale event and the configure event's move) refit once.
TEST_F(WindowFit, ScaleChangeRefitsOnceWithTheSettledSize) {
    install_and_settle();
    ASSERT_EQ(desktop->inner, (PhysicalSize{1280, 800}));

    desktop->change_scale(0, 2.0);  // 2560 x 1600 physical, once settled
    desktop->deliver_pending_events();
    // 90% of 1920 x 1040 less the 16 x 39 frame, centred.
    EXPECT_EQ(desktop->inner, (PhysicalSize{1712, 897}));
    EXPECT_EQ(desktop->min_inner, (PhysicalSize{1712, 897}));
    EXPECT_EQ(desktop->position, (PhysicalPosition{96, 52}));
    EXPECT_EQ(desktop->count("set_min_inner_size"), 1u);

    // Back to scale 1: the window keeps its logical size, now half as many
    // pixels, and is only re-centred.
    desktop->calls.clear();
    desktop->change_scale(0, 1.0);
    desktop->deliver_pending_events();
    EXPECT_EQ(desktop->inner, (PhysicalSize{856, 448}));
    EXPECT_EQ(desktop->min_inner, (PhysicalSize{856, 448}));
    EXPECT_EQ(desktop->position, (PhysicalPosition{(1920 - 872) / 2, (1040 - 487) / 2}));
    EXPECT_EQ(desktop->count("set_inner_size"), 0u);
}

// A hidden window has no frame yet; the first fit asks for the one the window
// manager will give it, so the shown window with its frame is centred and
// inside the room, and the window manager's configure event after mapping
// finds nothing to correct.
TEST_F(WindowFit, FirstFitCountsTheFrameTheWindowWillGet) {
    struct Case {
        std::uint32_t width, height;
        bool window_manager;
        PhysicalSize inner;
        PhysicalPosition position;
    } cases[] = {
        {1920, 1080, true, {1280, 800}, {312, 100}},
        {1024, 768, true, {905, 616}, {51, 36}},
        {800, 600, true, {704, 465}, {40, 28}},
        // Without a window manager there is no frame to wait for.
        {1024, 768, false, {921, 655}, {51, 36}},
    };
    for (const auto& c : cases) {
        auto d = std::make_shared<Desktop>();
        d->monitors = {monitor_at(0, 0, c.width, c.height, 40, 1.0)};
        d->window_manager = c.window_manager;
        FakeWindow w(d);
        ASSERT_TRUE(install_window_fit(w));
        d->deliver_pending_events();
        EXPECT_EQ(d->inner, c.inner) << c.width;
        EXPECT_EQ(d->position, c.position) << c.width;
        EXPECT_EQ(d->min_inner, (PhysicalSize{std::min(900u, c.inner.width), std::min(560u, c.inner.height)}))
            << c.width;
        // The outer window keeps to 90% of the work area.
        EXPECT_LE(d->outer().width, c.width * 9 / 10) << c.width;
        EXPECT_LE(d->outer().height, (c.height - 40) * 9 / 10) << c.width;
    }
}

TEST_F(WindowFit, MoveOffEveryMonitorForgetsTheSnapshot) {
    install_and_settle();
    desktop->user_moves_to({-9000, -9000});  // no current monitor, but the primary answers
    EXPECT_EQ(desktop->count("set_"), 0u);   // same snapshot as the primary's: no refit

    desktop->monitors.clear();
    desktop->user_moves_to({-9001, -9000});  // no monitor at all: never refits, snapshot absent
    EXPECT_EQ(desktop->count("set_"), 0u);

    desktop->monitors = two_monitor_desktop()->monitors;
    desktop->user_moves_to({100, 100});  // a monitor again after none: refit
    EXPECT_EQ(desktop->position, (PhysicalPosition{312, 100}));
}

TEST_F(WindowFit, MaximizedWindowOnAnotherMonitorIsSkippedButRemembered) {
    install_and_settle();
    desktop->maximized = true;
    desktop->user_moves_to({1700, 300});
    EXPECT_EQ(desktop->count("set_"), 0u);
    EXPECT_EQ(desktop->count("is_maximized"), 1u);  // it did try to refit

    // Restored, then moved within the laptop screen: the snapshot is already
    // that screen's, so nothing happens.
    desktop->maximized = false;
    desktop->user_moves_to({1950, 10});
    EXPECT_EQ(desktop->count("set_"), 0u);
}

TEST_F(WindowFit, FailedRefitWritesOneLineAndStopsThere) {
    install_and_settle();
    desktop->failing["set_inner_size"] = "resize refused by the window manager";
    desktop->min_inner.reset();
    ::testing::internal::CaptureStderr();
    desktop->user_moves_to({1700, 300});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[window-fit] resize refused by the window manager\n");
    // The minimum was set before the failure; the move back to the centre was not.
    EXPECT_EQ(desktop->min_inner, (PhysicalSize{900, 560}));
    EXPECT_EQ(desktop->position, (PhysicalPosition{1700, 300}));
    EXPECT_EQ(desktop->count("set_outer_position"), 0u);

    // The snapshot was replaced before the fit: moving within the laptop
    // screen does not try again.
    desktop->calls.clear();
    desktop->failing.clear();
    desktop->user_moves_to({1750, 300});
    EXPECT_EQ(desktop->count("set_"), 0u);
}

TEST_F(WindowFit, MarkedSnapshotLockStopsMoveRefitsButNotScaleRefits) {
    auto listener = std::make_shared<RefitListener>(window.clone(), monitor_snapshot(window));
    EXPECT_THROW(listener->stored.with_lock([](std::optional<MonitorSnapshot>&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    desktop->position = {1700, 300};
    refit_on_window_event(*listener, WindowMoved{{1700, 300}});
    EXPECT_EQ(desktop->count("set_"), 0u);

    refit_on_window_event(*listener, ScaleFactorChanged{1.0, {1280, 800}});
    desktop->deliver_pending_events();
    EXPECT_EQ(desktop->position, (PhysicalPosition{1920 + 68, 36}));
}

}  // namespace
}  // namespace dovrin
