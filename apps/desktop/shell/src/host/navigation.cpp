#include "navigation.h"

#include <array>
#include <cctype>
#include <string>

#include "app_origin.h"

namespace dovrin::host {

namespace {

// The scheme of `uri` in lower case; empty when it has none.
std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (const char c : uri.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
        scheme.push_back(static_cast<char>(std::tolower(u)));
    }
    return std::isalpha(static_cast<unsigned char>(scheme.front())) ? scheme : std::string();
}

}  // namespace

bool view_shows_scheme(std::string_view uri) {
    static constexpr std::array<std::string_view, 6> shown = {app_scheme, "http", "https", "about", "data", "blob"};
    const std::string scheme = scheme_of(uri);
    for (const auto s : shown) {
        if (scheme == s) return true;
    }
    return false;
}

NavigationChoice choose_navigation(const Navigation& navigation) {
    if (view_shows_scheme(navigation.target)) {
        // WebKit refuses a redirect into a scheme other than http(s), and so
        // would strand a sign-in that the back-end sends home to the app.
        if (navigation.redirect && is_app_origin(navigation.target)) return NavigationChoice::load_fresh;
        return NavigationChoice::load;
    }
    // Another origin may open a desktop program only when the user asked for
    // it, never from script alone; a redirect is the word of another origin.
    if ((navigation.from_app_origin && !navigation.redirect) || navigation.user_gesture) {
        return NavigationChoice::hand_off;
    }
    return NavigationChoice::stay;
}

}  // namespace dovrin::host
