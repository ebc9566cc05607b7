// A program whose linked asset index is damaged (a broken build) refuses to
// start, with the reason on standard error and exit code 101, before it opens
// a display or runs its setup hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app.h"

namespace {

TEST(DamagedAssetIndex, StartUpFailsWith101AndSaysWhy) {
    // Without a display, a check made only after opening one would fail for
    // that reason instead.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    dovrin::host::AppConfig config;
    config.product_name = "dovrin-damaged";
    config.window = {"main", "damaged", "index.html", 800, 600, 400, 300, false};
    dovrin::host::App app(config);
    bool setup_ran = false;
    app.setup([&](dovrin::host::AppHandle&) -> std::expected<void, std::string> {
        setup_ran = true;
        return {};
    });
    ::testing::internal::CaptureStderr();
    const int code = app.run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err,
              "dovrin-damaged: failed to run the application: the embedded web console is damaged: "
              "asset index: entry outside blob\n");
    EXPECT_FALSE(setup_ran);
}

}  // namespace
