#include "engine/proxy.h"

#include "text/ascii.h"

namespace dovrin {

namespace {

using text::trim_blanks_and_line_ends;

std::uint16_t effective_port(const Url& url) { return url.port ? *url.port : (url.scheme == "https" ? 443 : 80); }

}  // namespace

bool bypassed_by_no_proxy(std::string_view no_proxy, const Url& url) {
    std::string host = url.host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::uint16_t port = effective_port(url);
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        std::size_t end = no_proxy.find_first_of(", ", start);
        if (end == std::string_view::npos) end = no_proxy.size();
        std::string entry = text::ascii_lower(trim_blanks_and_line_ends(no_proxy.substr(start, end - start)));
        start = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        std::optional<std::uint16_t> entry_port;
        if (entry.front() == '[') {
            const auto close = entry.find(']');
            if (close == std::string::npos) continue;
            if (close + 2 < entry.size() && entry[close + 1] == ':' && entry.size() - close - 2 <= 5 &&
                entry.find_first_not_of("0123456789", close + 2) == std::string::npos)
                entry_port = static_cast<std::uint16_t>(std::stoul(entry.substr(close + 2)));
            entry = entry.substr(1, close - 1);
        } else if (const auto colon = entry.rfind(':');
                   colon != std::string::npos && entry.find(':') == colon && colon + 1 < entry.size()) {
            bool digits = true;
            for (std::size_t i = colon + 1; i < entry.size(); ++i) digits = digits && entry[i] >= '0' && entry[i] <= '9';
            if (digits && entry.size() - colon - 1 <= 5) {
                entry_port = static_cast<std::uint16_t>(std::stoul(entry.substr(colon + 1)));
                entry.resize(colon);
            }
        }
        if (entry_port && *entry_port != port) continue;
        if (entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

ProxyChoice choose_proxy(const Url& url, const ReadVariable& variable) {
    std::string text(trim_blanks_and_line_ends(variable(url.scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY")));
    if (text.empty()) text = trim_blanks_and_line_ends(variable("ALL_PROXY"));
    ProxyChoice choice;
    if (text.empty()) {
        choice.kind = ProxyChoice::Kind::system_settings;
        return choice;
    }
    if (bypassed_by_no_proxy(variable("NO_PROXY"), url)) return choice;

    const bool has_scheme = text.find("://") != std::string::npos;
    auto proxy = parse_url(has_scheme ? text : "http://" + text);
    choice.kind = ProxyChoice::Kind::named;
    if (!proxy || proxy->scheme != "http") {
        choice.unusable = true;
        return choice;
    }
    choice.host = proxy->host;
    choice.port = effective_port(*proxy);
    choice.username = dovrin::text::percent_decode(proxy->username);
    choice.password = dovrin::text::percent_decode(proxy->password);
    return choice;
}

}  // namespace dovrin
