#pragma once
// Which proxy a call goes through, as the proxy environment variables decide:
// the scheme's own variable, else ALL_PROXY; NO_PROXY lifts them for the
// hosts it names. With none of them naming a proxy the system's own settings
// decide, which only the transport can read.

#include "engine/url.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovrin {

struct ProxyChoice {
    enum class Kind {
        direct,           // no proxy: NO_PROXY names the host
        named,            // the proxy below
        system_settings,  // no variable names a proxy
    };
    Kind kind = Kind::direct;
    std::string host;  // as the URL writes it ("[::1]" for IPv6)
    std::uint16_t port = 80;
    std::string username, password;  // decoded
    // The variable names a proxy the transport cannot speak to (https://,
    // socks5://, or text that is no URL): the call fails to send.
    bool unusable = false;
};

// Reads a variable's value ("" when unset), in whatever case of its name the
// system keeps it.
using ReadVariable = std::function<std::string(std::string_view name)>;

// The proxy for `url`: HTTPS_PROXY or HTTP_PROXY by its scheme, then
// ALL_PROXY; blank values count as unset. A proxy written without a scheme
// is an HTTP proxy.
[[nodiscard]] ProxyChoice choose_proxy(const Url& url, const ReadVariable& variable);

// NO_PROXY: entries separated by commas or blanks; "*" matches every host;
// an entry matches the host itself and every name below it (a leading "."
// means the same); a port after an entry limits it to that port. Names are
// compared without regard to ASCII case, IPv6 addresses with or without
// their brackets.
[[nodiscard]] bool bypassed_by_no_proxy(std::string_view no_proxy, const Url& url);

}  // namespace dovrin
