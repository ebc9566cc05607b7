// What the window does with a top-level navigation: load it, load it afresh,
// hand it to the desktop, or leave the page as it is. No GTK here.
#pragma once

#include <string_view>

namespace dovrin::host {

struct Navigation {
    std::string_view target;  // the URI the window is asked to go to
    bool from_app_origin;     // the document that asks is of the app origin
    bool redirect;            // a server's redirect of a load under way
    bool user_gesture;        // the user clicked or typed for it
};

enum class NavigationChoice {
    load,        // the view goes there itself
    load_fresh,  // given up, and the target loaded as a new navigation
    hand_off,    // given to the desktop's handler of the scheme; the page stays
    stay,        // refused; the page stays
};

// True for the schemes the view shows itself: the app's own, http, https,
// about, data and blob.
[[nodiscard]] bool view_shows_scheme(std::string_view uri);

[[nodiscard]] NavigationChoice choose_navigation(const Navigation& navigation);

}  // namespace dovrin::host
