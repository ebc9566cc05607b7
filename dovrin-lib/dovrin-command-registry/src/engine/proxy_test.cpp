// The proxy the variables choose, on every system (the Windows transport
// applies it; libcurl reads the same variables itself).

#include "engine/proxy.h"
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <map>

namespace dovrin {
namespace {

Url url_of(std::string_view text) { return parse_url(text).value(); }

TEST(NoProxy, EntriesMatchTheHostAndTheNamesBelowIt) {
    struct Case {
        const char* no_proxy;
        const char* url;
        bool bypassed;
    };
    const Case cases[] = {
        {"", "http://example.org/", false},
        {"*", "http://example.org/", true},
        {"example.org", "http://example.org/", true},
        {"example.org", "http://api.example.org/", true},
        {".example.org", "http://api.example.org/", true},
        {".example.org", "http://example.org/", true},
        {"example.org", "http://badexample.org/", false},
        {"EXAMPLE.org", "http://example.org/", true},
        {"other.net, example.org", "http://example.org/", true},
        {"other.net example.org", "http://example.org/", true},
        {" , ,other.net", "http://example.org/", false},
        {"example.org:8080", "http://example.org:8080/", true},
        {"example.org:8080", "http://example.org/", false},
        {"example.org:443", "https://example.org/", true},
        {"127.0.0.1", "http://127.0.0.1:4100/", true},
        {"[::1]", "http://[::1]:4100/", true},
        {"[::1]:4100", "http://[::1]:4100/", true},
        {"[::1]:4101", "http://[::1]:4100/", false},
        {"::1", "http://[::1]:4100/", true},
        {"[::1", "http://[::1]/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bypassed_by_no_proxy(c.no_proxy, url_of(c.url)), c.bypassed) << c.no_proxy << " / " << c.url;
}

TEST(ChooseProxy, TheSchemesVariableThenAllProxyThenTheSystem) {
    using Kind = ProxyChoice::Kind;
    struct Case {
        std::map<std::string, std::string> env;
        const char* url;
        Kind kind;
        const char* host = "";
        std::uint16_t port = 80;
        bool unusable = false;
    };
    const Case cases[] = {
        {{}, "http://a.test/", Kind::system_settings},
        {{{"HTTP_PROXY", "  "}}, "http://a.test/", Kind::system_settings},
        {{{"HTTP_PROXY", "proxy.test:3128"}}, "http://a.test/", Kind::named, "proxy.test", 3128},
        {{{"HTTP_PROXY", "http://proxy.test"}}, "http://a.test/", Kind::named, "proxy.test", 80},
        {{{"HTTP_PROXY", "http://[::1]:8080"}}, "http://a.test/", Kind::named, "[::1]", 8080},
        {{{"HTTP_PROXY", "proxy.test:3128"}}, "https://a.test/", Kind::system_settings},
        {{{"HTTPS_PROXY", "s.test:1"}, {"HTTP_PROXY", "h.test:2"}}, "https://a.test/", Kind::named, "s.test", 1},
        {{{"ALL_PROXY", "all.test:9"}}, "https://a.test/", Kind::named, "all.test", 9},
        {{{"HTTP_PROXY", "h.test:2"}, {"ALL_PROXY", "all.test:9"}}, "http://a.test/", Kind::named, "h.test", 2},
        {{{"HTTP_PROXY", "h.test:2"}, {"NO_PROXY", "a.test"}}, "http://a.test/", Kind::direct},
        {{{"NO_PROXY", "*"}}, "http://a.test/", Kind::system_settings},
        {{{"HTTP_PROXY", "https://h.test"}}, "http://a.test/", Kind::named, "", 80, true},
        {{{"HTTP_PROXY", "socks5://h.test:1080"}}, "http://a.test/", Kind::named, "", 80, true},
    };
    for (const auto& c : cases) {
        const auto choice = choose_proxy(url_of(c.url), [&](std::string_view name) {
            const auto found = c.env.find(std::string(name));
            return found == c.env.end() ? std::string() : found->second;
        });
        const std::string label = c.url + (c.env.empty() ? std::string(" (no variables)") : " " + c.env.begin()->second);
        EXPECT_EQ(choice.kind, c.kind) << label;
        EXPECT_EQ(choice.unusable, c.unusable) << label;
        if (c.kind == Kind::named && !c.unusable) {
            EXPECT_EQ(choice.host, c.host) << label;
            EXPECT_EQ(choice.port, c.port) << label;
        }
    }
}

TEST(ChooseProxy, CredentialsInTheProxyUrlAreDecoded) {
    const auto choice = choose_proxy(url_of("http://a.test/"), [](std::string_view name) {
        return name == "HTTP_PROXY" ? std::string("http://us%40er:p%3Ass@proxy.test:3128") : std::string();
    });
    EXPECT_EQ(choice.username, "us@er");
    EXPECT_EQ(choice.password, "p:ss");
}

TEST(PercentDecode, EscapesAreUndoneAndLoneSignsStay) {
    using text::percent_decode;
    EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
}

}  // namespace
}  // namespace dovrin
