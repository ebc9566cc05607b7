// The web-view application layer: one configured window showing the embedded
// console on the app origin, a page bridge to native commands, and events
// from native code to the page. GTK stays inside the implementation files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_call.h"
#include "json/value.h"
#include "window.h"

namespace dovrin::host {

namespace detail {
struct AppCore;
}

struct WindowConfig {
    std::string label;
    std::string title;
    std::string start_path;   // on the app origin
    std::uint32_t width = 0;  // inner size, logical pixels
    std::uint32_t height = 0;
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
    bool visible = true;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain; also names the per-user data folder
    WindowConfig window{};
    std::span<const std::uint8_t> icon_rgba{};  // icon_size x icon_size, 8-bit RGBA
    int icon_size = 0;
};

// The program's compiled-in configuration.
[[nodiscard]] const AppConfig& compiled_config();

class AppHandle;

// Answers the calls it knows; std::nullopt leaves the name unknown.
using CommandTable = std::function<std::optional<CommandAnswer>(const CommandCall&, const AppHandle&)>;

using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;

using EventNameCheck = std::function<bool(std::string_view)>;

// Cheap to copy; copies may be moved to other threads.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

    // Delivers `payload` to every listener of exactly `event` in the app's
    // pages. Safe from any thread: delivery happens on the main thread. False
    // when the name is not a valid event name.
    bool emit(std::string_view event, const json::Value& payload) const;

    // Main thread only.
    [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;

    // The folder that holds the executable.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> resource_dir() const;

    [[nodiscard]] const AppConfig& config() const;

private:
    std::shared_ptr<detail::AppCore> core_;
};

class App {
public:
    explicit App(AppConfig config);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void invoke_handler(CommandTable table);
    void setup(SetupHook hook);
    // Which event names may be listened to and emitted.
    void event_name_check(EventNameCheck check);

    // Owns the main loop. 0 when the last window closed; 101 after a fatal
    // start-up error, whose message goes to standard error.
    [[nodiscard]] int run();

    [[nodiscard]] AppHandle handle() const;

private:
    std::shared_ptr<detail::AppCore> core_;
};

}  // namespace dovrin::host
