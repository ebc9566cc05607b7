#include "fit_window.h"

namespace dovrin::shell {

namespace {

Monitor to_fit(const host::Monitor& m) {
    Monitor out;
    out.position = {m.position.x, m.position.y};
    out.size = {m.size.width, m.size.height};
    out.work_area = {m.work_position.x, m.work_position.y, m.work_size.width, m.work_size.height};
    out.scale_factor = m.scale_factor;
    return out;
}

WindowResult<std::optional<Monitor>> to_fit(const host::WindowResult<std::optional<host::Monitor>>& m) {
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<Monitor>();
    return std::optional<Monitor>(to_fit(**m));
}

WindowResult<PhysicalSize> to_fit(const host::WindowResult<host::PhysicalSize>& s) {
    if (!s) return std::unexpected(s.error());
    return PhysicalSize{s->width, s->height};
}

class HostFitWindow final : public FitWindow {
public:
    explicit HostFitWindow(host::Window window) : window_(std::move(window)) {}

    WindowResult<bool> is_maximized() const override { return window_.is_maximized(); }
    WindowResult<bool> is_fullscreen() const override { return window_.is_fullscreen(); }
    WindowResult<std::optional<Monitor>> current_monitor() const override { return to_fit(window_.current_monitor()); }
    WindowResult<std::optional<Monitor>> primary_monitor() const override { return to_fit(window_.primary_monitor()); }
    WindowResult<PhysicalSize> inner_size() const override { return to_fit(window_.inner_size()); }
    WindowResult<PhysicalSize> outer_size() const override { return to_fit(window_.outer_size()); }
    WindowResult<void> set_min_inner_size(PhysicalSize size) override {
        return window_.set_min_size({size.width, size.height});
    }
    WindowResult<void> set_inner_size(PhysicalSize size) override {
        return window_.set_size({size.width, size.height});
    }
    WindowResult<void> set_outer_position(PhysicalPosition position) override {
        return window_.set_position({position.x, position.y});
    }
    WindowResult<void> show() override { return window_.show(); }
    void await_frame() override { window_.await_frame(); }
    void when_settled(std::function<void()> then) override { window_.when_settled(std::move(then)); }

    void on_window_event(WindowEventListener listener) override {
        window_.on_window_event([listener = std::move(listener)](const host::WindowEvent& event) {
            switch (event.kind) {
                case host::WindowEvent::Kind::moved: listener(WindowMoved{{event.position.x, event.position.y}}); break;
                case host::WindowEvent::Kind::scale_factor_changed:
                    listener(ScaleFactorChanged{event.scale_factor, {event.size.width, event.size.height}});
                    break;
                default: listener(OtherWindowEvent{}); break;
            }
        });
    }

    // The host's handle refers to the window's state, not to the GTK window,
    // so it keeps nothing alive that the window's end should free.
    std::unique_ptr<FitWindow> clone() const override { return std::make_unique<HostFitWindow>(window_); }

private:
    host::Window window_;
};

}  // namespace

std::unique_ptr<FitWindow> fit_window(host::Window window) {
    return std::make_unique<HostFitWindow>(std::move(window));
}

}  // namespace dovrin::shell
