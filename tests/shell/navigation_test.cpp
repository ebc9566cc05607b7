#include "navigation.h"

#include <gtest/gtest.h>

namespace dovrin::host {
namespace {

TEST(Navigation, ChoosesByTargetSchemeOriginRedirectAndGesture) {
    using enum NavigationChoice;
    const struct {
        const char* target;
        bool from_app_origin, redirect, user_gesture;
        NavigationChoice choice;
    } cases[] = {
        {"dovrin://localhost/dashboard", true, false, false, load},
        {"http://127.0.0.1:4200/api/v1/auth/sso/feishu/authorize", true, false, false, load},
        {"HTTPS://example.com/", false, false, false, load},
        {"about:blank", false, false, false, load},
        {"data:text/html,x", false, false, false, load},
        {"blob:dovrin://localhost/0f3c", true, false, false, load},
        // A sign-in sent home by the back-end.
        {"dovrin://localhost/dashboard", false, true, false, load_fresh},
        {"dovrin://localhost", false, true, false, load_fresh},
        {"dovrin://localhost.example/", false, true, false, load},
        {"http://127.0.0.1:4200/next", false, true, false, load},
        // Schemes the view cannot show.
        {"dovrin-launcher://product/pontal?action=upgrade", true, false, false, hand_off},
        {"mailto:someone@example.com", false, false, true, hand_off},
        {"dovrin-launcher://product/pontal", false, false, false, stay},
        {"dovrin-launcher://product/pontal", true, true, false, stay},
        {"dovrin-launcher://product/pontal", true, true, true, hand_off},
        {"file:///etc/passwd", false, false, false, stay},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_navigation({c.target, c.from_app_origin, c.redirect, c.user_gesture}), c.choice)
            << c.target << " app=" << c.from_app_origin << " redirect=" << c.redirect << " gesture=" << c.user_gesture;
    }
}

}  // namespace
}  // namespace dovrin::host
