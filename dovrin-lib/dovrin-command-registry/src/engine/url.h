#pragma once
// URLs as browsers parse and write them, for the schemes whose hosts are
// network hosts (http, https, ws, wss, ftp): the first request of a call and
// every redirect target go through the same parser and the same writer, so
// that what reaches the wire never depends on the HTTP library underneath.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin {

struct Url {
    std::string scheme;    // lower case
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    std::string host;      // a lower-case ASCII domain ("xn--" labels for other scripts), dotted IPv4, or "[IPv6]"
    std::optional<std::uint16_t> port;  // none for the scheme's default port
    std::vector<std::string> path;      // segments, percent-encoded
    std::optional<std::string> query;   // percent-encoded, without "?"
    std::optional<std::string> fragment;  // percent-encoded, without "#"

    // The whole URL as text; what goes to a server leaves the fragment out.
    [[nodiscard]] std::string href(bool with_fragment = true) const;
    // Scheme, host and port: two URLs of one origin may share credentials.
    [[nodiscard]] bool same_origin(const Url& other) const;
    [[nodiscard]] bool is_http() const { return scheme == "http" || scheme == "https"; }

    bool operator==(const Url&) const = default;
};

struct UrlError {
    enum class Kind {
        unsupported_scheme,  // a scheme this parser does not take ("file", "mailto", ...)
        invalid,             // the text is not a URL
    };
    Kind kind;
    std::string message;
};

// Parses `input` (UTF-8; ill-formed bytes are taken as U+FFFD) on its own,
// or relative to `base` when given. Blanks and C0 controls around the text
// are trimmed and tabs and line breaks inside it dropped; "\" counts as "/";
// dot segments are resolved; what the text leaves raw is percent-encoded in
// upper-case hex, while escapes already there stay as written. Host names
// in any script are kept in their ASCII form (url_host.h).
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace dovrin
