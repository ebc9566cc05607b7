// App on GTK 3 + WebKitGTK 4.1: the main loop, the start-up of the window and
// the setup hook, and the fatal errors that end the loop.
#include <memory>
#include <string>

#include "app_core.h"
#include "asset_table.h"
#include "platform/system.h"
#include "web_context.h"
#include "window_build.h"
#include "x11_window.h"

namespace dovrin::host {

namespace detail {

void report(const AppCore& core, std::string_view message) {
    platform::write_error_line(core.config.product_name + ": " + std::string(message));
}

void fatal(AppCore& core, std::string_view message) {
    report(core, message);
    core.exit_code = kFatalExit;
    if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace detail

namespace {

using detail::AppCore;
using detail::create_window;
using detail::fatal;
using detail::guarded;
using detail::kFatalExit;
using detail::make_context;
using detail::x11_watch_display_loss;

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

App::App(AppConfig config) : core_(std::make_shared<AppCore>()) {
    core_->config = std::move(config);
    // Without a random source there is no secret to tell the page's own
    // calls from others: the program cannot start (an uncaught error).
    core_->bridge_key = platform::random_hex(32).value();
}

// GTK keeps a window alive until it is destroyed, and its signal handlers
// point into the app's state: the windows go with the app.
App::~App() {
    for (auto& state : core_->windows) {
        if (state->window != nullptr) gtk_widget_destroy(GTK_WIDGET(state->window));
    }
}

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
    x11_watch_display_loss(core_->config.product_name);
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
