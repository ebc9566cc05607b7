// The program's compiled-in configuration: nothing here is read from disk.
#include "app.h"

extern "C" {
extern const std::uint8_t dovrin_app_icon[];
extern const std::uint8_t dovrin_app_icon_end[];
}

namespace dovrin::host {

const AppConfig& compiled_config() {
    static const AppConfig config{
        .product_name = "dovrin-pontal-console",
        .version = "0.1.1",
        .identifier = "com.dovrin.pontal.console",
        .window =
            {
                .label = "main",
                .title = "Dovrin Brisel 控制台",
                .start_path = "/",
                .width = 1280,
                .height = 800,
                .min_width = 960,
                .min_height = 600,
                .visible = false,
            },
        .icon_rgba = std::span<const std::uint8_t>(dovrin_app_icon, dovrin_app_icon_end),
        .icon_size = 32,
    };
    return config;
}

}  // namespace dovrin::host
