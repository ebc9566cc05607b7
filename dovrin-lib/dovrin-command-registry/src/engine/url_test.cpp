#include "engine/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dovrin::parse_url;
using dovrin::Url;
using dovrin::UrlError;

// The URL as written back, or "! " and the error.
std::string outcome(const std::string& input, const char* base_text) {
    std::optional<Url> base;
    if (base_text) {
        auto b = parse_url(base_text);
        if (!b) return "! base: " + b.error().message;
        base = *b;
    }
    auto url = parse_url(input, base ? &*base : nullptr);
    if (!url) return "! " + url.error().message;
    return url->href();
}

struct Case {
    const char* what;
    std::string input;
    const char* base;  // none: parsed on its own
    std::string expected;
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input, c.base), c.expected) << c.what << ": " << c.input;
}

constexpr const char* redirecting = "http://h:1/api/v1/to/302?q=1#f";

TEST(ParseUrl, RedirectTargetsAgainstTheCurrentUrl) {
    run({
        {"fragment only: same resource", "#frag", redirecting, "http://h:1/api/v1/to/302?q=1#frag"},
        {"empty: same resource, no fragment", "", redirecting, "http://h:1/api/v1/to/302?q=1"},
        {"query only", "?x=1", redirecting, "http://h:1/api/v1/to/302?x=1"},
        {"blanks and non-ASCII in upper-case hex", "/a b/é?c d=é", redirecting, "http://h:1/a%20b/%C3%A9?c%20d=%C3%A9"},
        {"tab and line breaks dropped", "/ec\tho\r\n", redirecting, "http://h:1/echo"},
        {"same scheme without slashes is relative", "http:echo", redirecting, "http://h:1/api/v1/to/echo"},
        {"other scheme without slashes is absolute", "https:echo", redirecting, "https://echo/"},
        {"backslash as a slash names another host", "/\\127.0.0.1:18082/x", redirecting, "http://127.0.0.1:18082/x"},
        {"scheme-relative", "//other:80/p", redirecting, "http://other/p"},
        {"relative path", "echo/2", redirecting, "http://h:1/api/v1/to/echo/2"},
        {"dot segments", "../../x/./y/../z", redirecting, "http://h:1/api/x/z"},
        {"encoded dot segments", "/a/%2e%2E/b/%2e", redirecting, "http://h:1/b/"},
        {"more parents than segments", "/../../x", redirecting, "http://h:1/x"},
        {"backslashes in the path", "/a\\b\\..\\c", redirecting, "http://h:1/a/c"},
        {"absolute", "https://H%41st:443/P?Q#F", redirecting, "https://hast/P?Q#F"},
        {"unsupported scheme", "mailto:a@b", redirecting, "! unsupported scheme \"mailto\""},
        {"file scheme", "file:///etc/passwd", redirecting, "! unsupported scheme \"file\""},
        {"unclosed IPv6", "http://[::1", redirecting, "! invalid IPv6 address"},
    });
}

TEST(ParseUrl, AbsoluteUrlsAsBrowsersWriteThem) {
    run({
        {"default port dropped", "http://h:80/api/v1/x", nullptr, "http://h/api/v1/x"},
        {"leading zeros in the port", "http://h:0080/", nullptr, "http://h/"},
        {"other scheme's port kept", "https://h:80/", nullptr, "https://h:80/"},
        {"blank in the query", "http://h/api/v1/users?q=a b", nullptr, "http://h/api/v1/users?q=a%20b"},
        {"blank in the path", "http://h/api/v1/a b/c", nullptr, "http://h/api/v1/a%20b/c"},
        {"controls and blanks around trimmed", " \x01http://h/api/v1/x \n", nullptr, "http://h/api/v1/x"},
        {"tabs and line breaks inside dropped", "http://h/api/v1/a\tb\r\nc", nullptr, "http://h/api/v1/abc"},
        {"controls inside encoded", "http://h/api/v1/a\x01\x7f", nullptr, "http://h/api/v1/a%01%7F"},
        {"non-ASCII path, query, fragment", "http://h/api/v1/用户?q=é#ü", nullptr,
         "http://h/api/v1/%E7%94%A8%E6%88%B7?q=%C3%A9#%C3%BC"},
        {"escapes kept as written", "http://h/api/v1/a%2fb%e7%zz", nullptr, "http://h/api/v1/a%2fb%e7%zz"},
        {"ill-formed UTF-8", "http://h/\xff", nullptr, "http://h/%EF%BF%BD"},
        {"path set", "http://h/a\"<>`{}^|'", nullptr, "http://h/a%22%3C%3E%60%7B%7D%5E|'"},
        {"query set", "http://h/?a'\"<>`{}|^", nullptr, "http://h/?a%27%22%3C%3E`{}|^"},
        {"fragment set", "http://h/#a \"<>`{}'#", nullptr, "http://h/#a%20%22%3C%3E%60{}'#"},
        {"no path", "http://EXAMPLE.com", nullptr, "http://example.com/"},
        {"backslashes after the scheme", "http:\\\\h\\a", nullptr, "http://h/a"},
        {"userinfo", "HTTP://us er:p@ss@h/", nullptr, "http://us%20er:p%40ss@h/"},
        {"empty userinfo", "http://@h/", nullptr, "http://h/"},
        {"ftp", "ftp://h:21/x", nullptr, "ftp://h/x"},
        {"Punycode label", "http://xn--r8jz45g.XN--ZCKZAH/", nullptr, "http://xn--r8jz45g.xn--zckzah/"},
        {"no scheme", "no scheme/api/v1/x", nullptr, "! relative URL without a base"},
        {"path without a base", "/x", nullptr, "! relative URL without a base"},
        {"blank in the host", "http://a b/api/v1/x", nullptr, "! invalid character in the host"},
        {"encoded blank in the host", "http://a%20b/", nullptr, "! invalid character in the host"},
        {"empty host", "http:///", nullptr, "! empty host"},
        {"empty host before a port", "http://:80/", nullptr, "! empty host"},
        {"credentials without a host", "http://user@/", nullptr, "! credentials without a host"},
        {"port too large", "http://h:65536/", nullptr, "! port out of range"},
        {"port not a number", "http://h:8a/", nullptr, "! invalid port"},
    });
}

TEST(ParseUrl, HostsInAnyScript) {
    run({
        {"non-ASCII host", "http://例え.jp/", nullptr, "http://xn--r8jz45g.jp/"},
        {"encoded non-ASCII host", "http://%E4%BE%8B%E3%81%88.jp/", nullptr, "http://xn--r8jz45g.jp/"},
        {"Chinese", "http://你好你好/", nullptr, "http://xn--6qqa088eba/"},
        {"sharp s kept", "https://faß.example/", nullptr, "https://xn--fa-hia.example/"},
        {"full-width letters", "http://Ｇｏ.com", nullptr, "http://go.com/"},
        {"ideographic full stop", "http://www.foo。bar.com", nullptr, "http://www.foo.bar.com/"},
        {"ignorable characters", "http://GOO\u200B\u2060\uFEFFgoo.com", nullptr, "http://googoo.com/"},
        {"encoded soft hyphen", "http://a%C2%ADb/", nullptr, "http://ab/"},
        {"with port, path and credentials", "http://u:p@Bücher.example:8080/ä?ö", nullptr,
         "http://u:p@xn--bcher-kva.example:8080/%C3%A4?%C3%B6"},
        {"relative to a base with a non-ASCII host", "//münchen.de/x", redirecting, "http://xn--mnchen-3ya.de/x"},
        {"full-width digits: an IPv4 address", "http://１２７.０.０.１/", nullptr, "http://127.0.0.1/"},
        {"full-width hex IPv4", "http://０ｘ７ｆ.1/", nullptr, "http://127.0.0.1/"},
        {"ends in a number that is not IPv4", "http://é.256/", nullptr, "! invalid IPv4 address"},
        {"only ignorable characters", "http://%C2%AD/", nullptr, "! empty host"},
        {"mapped to a forbidden character", "http://a＜b.é/", nullptr, "! invalid character in the host"},
        {"mapped to a slash", "http://é／x/", nullptr, "! invalid character in the host"},
        {"disallowed code point", "http://a⒈com/", nullptr, "! invalid character in the host"},
        {"ill-formed UTF-8 after decoding", "http://%FF.com/", nullptr, "! invalid character in the host"},
        {"ill-formed UTF-8 beside non-ASCII", "http://é%FF/", nullptr, "! invalid character in the host"},
        {"invalid Punycode beside non-ASCII", "http://xn--a_b.é/", nullptr, "! invalid Punycode in the host"},
        {"Punycode of ASCII beside non-ASCII", "http://xn--abc-.é/", nullptr, "! invalid Punycode in the host"},
        {"right-to-left rule", "http://1.مثال/", nullptr, "! host breaks the rule for right-to-left labels"},
        {"joiner rule", "http://a\u200Cb.é/", nullptr, "! host breaks the rule for joiners"},
    });
}

// A name in ASCII is only lower-cased: "xn--" labels are kept whatever they
// hold, and only the empty name, forbidden characters and the IPv4 rule refuse it.
TEST(ParseUrl, AsciiPunycodeLabelsAsWritten) {
    run({
        {"nothing after the prefix", "https://xn--/", nullptr, "https://xn--/"},
        {"empty Punycode label", "http://xn--.jp/", nullptr, "http://xn--.jp/"},
        {"not Punycode", "http://xn--ls8h=/", nullptr, "http://xn--ls8h=/"},
        {"underscore", "http://xn--a_b/", nullptr, "http://xn--a_b/"},
        {"decodes to nothing valid", "http://xn--0.com/", nullptr, "http://xn--0.com/"},
        {"a hyphen only", "http://xn---/", nullptr, "http://xn---/"},
        {"ASCII-only Punycode label", "http://xn--abc-/", nullptr, "http://xn--abc-/"},
        {"upper case lowered", "http://xn--ASCII-/", nullptr, "http://xn--ascii-/"},
        {"forbidden character still refused", "http://xn--a%3Cb/", nullptr, "! invalid character in the host"},
        {"still an IPv4 address", "http://xn--a.1/", nullptr, "! invalid IPv4 address"},
    });
}

TEST(ParseUrl, IpAddresses) {
    run({
        {"IPv4 hex and short form", "http://0x7f.1/", nullptr, "http://127.0.0.1/"},
        {"IPv4 one number", "http://2130706433/", nullptr, "http://127.0.0.1/"},
        {"IPv4 octal", "http://0300.0250.0.1/", nullptr, "http://192.168.0.1/"},
        {"IPv4 trailing dot", "http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
        {"IPv4 encoded", "http://127.0.0.%31/", nullptr, "http://127.0.0.1/"},
        {"IPv4 part too large", "http://256.0.0.1/", nullptr, "! invalid IPv4 address"},
        {"IPv4 last part too large", "http://1.2.65536/", nullptr, "! invalid IPv4 address"},
        {"IPv4 five parts", "http://1.2.3.4.5/", nullptr, "! invalid IPv4 address"},
        {"IPv4 bad octal", "http://foo.09/", nullptr, "! invalid IPv4 address"},
        {"IPv4 beyond 32 bits", "http://4294967296/", nullptr, "! invalid IPv4 address"},
        {"IPv4 largest", "http://4294967295/", nullptr, "http://255.255.255.255/"},
        {"name with a number inside", "http://a1.b2x/", nullptr, "http://a1.b2x/"},
        {"IPv6 compressed", "http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
        {"IPv6 first longest zero run", "http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
        {"IPv6 first of equal runs", "http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
        {"IPv6 upper case", "http://[ABCD::]/", nullptr, "http://[abcd::]/"},
        {"IPv6 with IPv4", "http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
        {"IPv6 all zero", "http://[::]/", nullptr, "http://[::]/"},
        {"IPv6 too short", "http://[1:2]/", nullptr, "! invalid IPv6 address"},
        {"IPv6 two compressions", "http://[1::2::3]/", nullptr, "! invalid IPv6 address"},
        {"IPv6 bad IPv4 part", "http://[::1.2.3.04]/", nullptr, "! invalid IPv6 address"},
        {"IPv6 single colon start", "http://[:1]/", nullptr, "! invalid IPv6 address"},
    });
}

TEST(ParseUrl, OriginsAndFragmentlessForm) {
    auto url = [](const char* text) { return parse_url(text).value(); };
    EXPECT_TRUE(url("http://h/a").same_origin(url("http://H:80/b?c")));
    EXPECT_TRUE(url("http://u:p@h/").same_origin(url("http://h/")));
    EXPECT_FALSE(url("http://h/").same_origin(url("https://h/")));
    EXPECT_FALSE(url("http://h/").same_origin(url("http://h:81/")));
    EXPECT_FALSE(url("http://127.0.0.1/").same_origin(url("http://localhost/")));
    EXPECT_EQ(url("http://h/p?q#f").href(false), "http://h/p?q");
    EXPECT_EQ(parse_url("mailto:x").error().kind, UrlError::Kind::unsupported_scheme);
    EXPECT_EQ(parse_url("http://[").error().kind, UrlError::Kind::invalid);
}

}  // namespace
