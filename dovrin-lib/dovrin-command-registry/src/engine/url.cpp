#include "engine/url.h"

#include "engine/url_host.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <array>
#include <charconv>

namespace dovrin {

namespace {

constexpr int eof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A digit's value; only called on what is_hex (or is_digit) accepted.
int hex_value(int c) { return text::hex_digit_value(static_cast<char>(c)); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// ---- percent-encoding --------------------------------------------------------

// Bytes that each part of a URL writes as "%XX". Every byte above 0x7E is in
// all of them, so the UTF-8 form of any non-ASCII character is encoded whole.
enum class EncodeSet { fragment, query, special_query, path, userinfo };

bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7e) return true;
    const std::string_view fragment = " \"<>`";
    const std::string_view query = " \"#<>";
    switch (set) {
        case EncodeSet::fragment: return fragment.find(static_cast<char>(b)) != std::string_view::npos;
        case EncodeSet::query: return query.find(static_cast<char>(b)) != std::string_view::npos;
        case EncodeSet::special_query: return std::string_view(" \"#<>'").find(static_cast<char>(b)) != std::string_view::npos;
        case EncodeSet::path: return std::string_view(" \"#<>?^`{}").find(static_cast<char>(b)) != std::string_view::npos;
        case EncodeSet::userinfo:
            return std::string_view(" \"#<>?^`{}/:;=@[\\]|").find(static_cast<char>(b)) != std::string_view::npos;
    }
    return true;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(c);
    if (!in_set(b, set)) {
        out += c;
        return;
    }
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0x0f];
}

// ---- hosts -----------------------------------------------------------------------

// One part of an IPv4 address: decimal, "0x" hex or "0" octal. Values beyond
// 32 bits are held at 2^32, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
        if (!ok) return std::nullopt;
        value = std::min<std::uint64_t>(value * radix + static_cast<std::uint64_t>(hex_value(c)), std::uint64_t{1} << 32);
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// Whether a host name is meant as an IPv4 address: its last label (a final
// empty one aside) is a number.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(UrlError{UrlError::Kind::invalid, "invalid IPv4 address"});
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::unexpected(UrlError{UrlError::Kind::invalid, "invalid IPv4 address"});
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected(UrlError{UrlError::Kind::invalid, "invalid IPv4 address"});
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return std::unexpected(UrlError{UrlError::Kind::invalid, "invalid IPv4 address"});
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift) out += '.';
    }
    return out;
}

std::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
    const auto invalid = [] { return std::unexpected(UrlError{UrlError::Kind::invalid, "invalid IPv6 address"}); };
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < in.size() ? static_cast<int>(static_cast<unsigned char>(in[i])) : eof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return invalid();
        p += 2;
        compress = ++piece;
    }
    while (at(p) != eof) {
        if (piece == 8) return invalid();
        if (at(p) == ':') {
            if (compress) return invalid();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return invalid();
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return invalid();
            int seen = 0;
            while (at(p) != eof) {
                std::optional<unsigned> v4;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return invalid();
                }
                if (!is_digit(at(p))) return invalid();
                while (is_digit(at(p))) {
                    const unsigned digit = static_cast<unsigned>(at(p) - '0');
                    if (!v4) v4 = digit;
                    else if (*v4 == 0) return invalid();
                    else v4 = *v4 * 10 + digit;
                    if (*v4 > 255) return invalid();
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return invalid();
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == eof) return invalid();
        } else if (at(p) != eof) {
            return invalid();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return invalid();
    }

    // Written with the first longest run of two or more zero pieces as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, address[i], 16);
        out.append(buf, r.ptr);
        if (i != 7) out += ':';
    }
    return out + "]";
}

std::expected<std::string, UrlError> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::unexpected(UrlError{UrlError::Kind::invalid, "invalid IPv6 address"});
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    auto domain = domain_to_ascii(text::percent_decode(input));
    if (!domain) return std::unexpected(std::move(domain.error()));
    if (ends_in_number(*domain)) return parse_ipv4(*domain);
    return domain;
}

// ---- the parser ------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
    static constexpr std::string_view forms[] = {"..", ".%2e", ".%2E", "%2e.", "%2E.", "%2e%2e", "%2E%2E", "%2e%2E", "%2E%2e"};
    for (auto f : forms)
        if (s == f) return true;
    return false;
}

// The text the parser walks: surrounding blanks and C0 controls trimmed, tabs
// and line breaks dropped, ill-formed UTF-8 replaced.
std::string prepared(std::string_view input) {
    auto c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && c0_or_blank(input.front())) input.remove_prefix(1);
    while (!input.empty() && c0_or_blank(input.back())) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    if (!text::is_valid_utf8(out)) out = text::utf8_lossy(out);
    return out;
}

class Parser {
public:
    Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

    std::expected<Url, UrlError> run() {
        enum class State {
            scheme_start, scheme, no_scheme, special_relative_or_authority, relative, relative_slash,
            special_authority_slashes, special_authority_ignore_slashes, authority, host, port, path_start,
            path, query, fragment
        };
        State state = State::scheme_start;
        std::string buffer;
        bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
        const auto invalid = [](std::string m) { return std::unexpected(UrlError{UrlError::Kind::invalid, std::move(m)}); };
        // "?" opens the query, "#" the fragment.
        const auto query_or_fragment = [&](int c) {
            if (c == '?') {
                url_.query = "";
                state = State::query;
            } else if (c == '#') {
                url_.fragment = "";
                state = State::fragment;
            }
            return c == '?' || c == '#';
        };

        for (p_ = 0;; ++p_) {
            const int c = at(p_);
            switch (state) {
                case State::scheme_start:
                    if (is_alpha(c)) {
                        buffer += text::ascii_lower(static_cast<char>(c));
                        state = State::scheme;
                    } else {
                        state = State::no_scheme;
                        --p_;
                    }
                    break;

                case State::scheme:
                    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                        buffer += text::ascii_lower(static_cast<char>(c));
                    } else if (c == ':') {
                        if (!default_port(buffer))
                            return std::unexpected(
                                UrlError{UrlError::Kind::unsupported_scheme, "unsupported scheme \"" + buffer + "\""});
                        url_.scheme = std::move(buffer);
                        buffer.clear();
                        state = base_ && base_->scheme == url_.scheme ? State::special_relative_or_authority
                                                                      : State::special_authority_slashes;
                    } else {
                        buffer.clear();
                        state = State::no_scheme;
                        p_ = -1;
                    }
                    break;

                case State::no_scheme:
                    if (!base_) return invalid("relative URL without a base");
                    state = State::relative;
                    --p_;
                    break;

                case State::special_relative_or_authority:
                    if (c == '/' && at(p_ + 1) == '/') {
                        state = State::special_authority_ignore_slashes;
                        ++p_;
                    } else {
                        state = State::relative;
                        --p_;
                    }
                    break;

                case State::relative:
                    url_.scheme = base_->scheme;
                    if (c == '/' || c == '\\') {
                        state = State::relative_slash;
                    } else {
                        authority_from_base();
                        url_.path = base_->path;
                        url_.query = base_->query;
                        if (!query_or_fragment(c) && c != eof) {
                            url_.query.reset();
                            if (!url_.path.empty()) url_.path.pop_back();
                            state = State::path;
                            --p_;
                        }
                    }
                    break;

                case State::relative_slash:
                    if (c == '/' || c == '\\') {
                        state = State::special_authority_ignore_slashes;
                    } else {
                        authority_from_base();
                        state = State::path;
                        --p_;
                    }
                    break;

                case State::special_authority_slashes:
                    state = State::special_authority_ignore_slashes;
                    if (c == '/' && at(p_ + 1) == '/') ++p_;
                    else --p_;
                    break;

                case State::special_authority_ignore_slashes:
                    if (c != '/' && c != '\\') {
                        state = State::authority;
                        --p_;
                    }
                    break;

                case State::authority:
                    if (c == '@') {
                        if (at_sign_seen) buffer.insert(0, "%40");
                        at_sign_seen = true;
                        for (char b : buffer) {
                            if (b == ':' && !password_token_seen) {
                                password_token_seen = true;
                                continue;
                            }
                            append_encoded(password_token_seen ? url_.password : url_.username, b, EncodeSet::userinfo);
                        }
                        buffer.clear();
                    } else if (c == eof || c == '/' || c == '?' || c == '#' || c == '\\') {
                        if (at_sign_seen && buffer.empty()) return invalid("credentials without a host");
                        p_ -= static_cast<long>(buffer.size()) + 1;
                        buffer.clear();
                        state = State::host;
                    } else {
                        buffer += static_cast<char>(c);
                    }
                    break;

                case State::host:
                    if ((c == ':' && !inside_brackets) || c == eof || c == '/' || c == '?' || c == '#' || c == '\\') {
                        if (buffer.empty()) return invalid("empty host");
                        auto host = parse_host(buffer);
                        if (!host) return std::unexpected(std::move(host.error()));
                        url_.host = std::move(*host);
                        buffer.clear();
                        if (c == ':') {
                            state = State::port;
                        } else {
                            state = State::path_start;
                            --p_;
                        }
                    } else {
                        if (c == '[') inside_brackets = true;
                        if (c == ']') inside_brackets = false;
                        buffer += static_cast<char>(c);
                    }
                    break;

                case State::port:
                    if (is_digit(c)) {
                        buffer += static_cast<char>(c);
                    } else if (c == eof || c == '/' || c == '?' || c == '#' || c == '\\') {
                        if (!buffer.empty()) {
                            std::uint64_t port = 0;
                            for (char d : buffer) {
                                port = port * 10 + static_cast<std::uint64_t>(d - '0');
                                if (port > 65535) return invalid("port out of range");
                            }
                            if (port == default_port(url_.scheme)) url_.port.reset();
                            else url_.port = static_cast<std::uint16_t>(port);
                            buffer.clear();
                        }
                        state = State::path_start;
                        --p_;
                    } else {
                        return invalid("invalid port");
                    }
                    break;

                case State::path_start:
                    state = State::path;
                    if (c != '/' && c != '\\') --p_;
                    break;

                case State::path:
                    if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                        const bool slash = c == '/' || c == '\\';
                        if (is_double_dot(buffer)) {
                            if (!url_.path.empty()) url_.path.pop_back();
                            if (!slash) url_.path.emplace_back();
                        } else if (is_single_dot(buffer)) {
                            if (!slash) url_.path.emplace_back();
                        } else {
                            url_.path.push_back(std::move(buffer));
                        }
                        buffer.clear();
                        query_or_fragment(c);
                    } else {
                        append_encoded(buffer, static_cast<char>(c), EncodeSet::path);
                    }
                    break;

                case State::query:
                    if (c == '#' || c == eof) {
                        for (char b : buffer) append_encoded(*url_.query, b, EncodeSet::special_query);
                        buffer.clear();
                        if (c == '#') {
                            url_.fragment = "";
                            state = State::fragment;
                        }
                    } else {
                        buffer += static_cast<char>(c);
                    }
                    break;

                case State::fragment:
                    if (c != eof) append_encoded(*url_.fragment, static_cast<char>(c), EncodeSet::fragment);
                    break;
            }
            // Done once a step leaves the position at the end of the text.
            if (p_ >= static_cast<long>(in_.size())) return std::move(url_);
        }
    }

private:
    void authority_from_base() {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
    }

    int at(long i) const {
        return i >= 0 && i < static_cast<long>(in_.size()) ? static_cast<int>(static_cast<unsigned char>(in_[i])) : eof;
    }

    std::string in_;
    const Url* base_;
    Url url_;
    long p_ = 0;
};

}  // namespace

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
    return Parser(prepared(input), base).run();
}

std::string Url::href(bool with_fragment) const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += '@';
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    for (const auto& segment : path) out += "/" + segment;
    if (query) out += "?" + *query;
    if (with_fragment && fragment) out += "#" + *fragment;
    return out;
}

bool Url::same_origin(const Url& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
}

}  // namespace dovrin
