#include "engine/api_http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ApiBaseUrl, Table) {
    struct Case {
        std::string base, url;
    };
    const Case cases[] = {
        {"http://h:1", "http://h:1/api/v1"},
        {"http://h:1/", "http://h:1/api/v1"},
        {"http://h:1/api/v1", "http://h:1/api/v1"},
        {"http://h:1/api/v1///", "http://h:1/api/v1"},
        {"http://h:1/API/V1", "http://h:1/API/V1/api/v1"},
        {"http://h:1/base ", "http://h:1/base /api/v1"},
        {"///", "/api/v1"},
        {"", "/api/v1"},
    };
    for (const auto& c : cases) EXPECT_EQ(dovrin::api_base_url(c.base), c.url) << c.base;
}

TEST(ApiUrl, PathJoinsWithOneSlash) {
    struct Case {
        std::string path, url;
    };
    const Case cases[] = {
        {"", "http://h/api/v1/"},
        {"/", "http://h/api/v1/"},
        {"///users", "http://h/api/v1/users"},
        {"users?q=a b&x=%2F", "http://h/api/v1/users?q=a b&x=%2F"},
        {"a//b/", "http://h/api/v1/a//b/"},
    };
    for (const auto& c : cases) EXPECT_EQ(dovrin::api_url("http://h/", c.path), c.url) << c.path;
}

TEST(CheckedMethod, Table) {
    struct Case {
        std::string method;
        bool valid;
    };
    const Case cases[] = {
        {"GET", true}, {"TRACE", true}, {"CONNECT", true}, {"get", true}, {"X-CUSTOM.1~", true},
        {"!#$%&'*+-.^_`|~", true}, {"", false}, {"GET ", false}, {"GE T", false}, {"GET\r\n", false},
        {"GÉT", false}, {"(GET)", false},
    };
    for (const auto& c : cases) {
        auto m = dovrin::checked_method(c.method);
        if (c.valid) {
            ASSERT_TRUE(m) << c.method;
            EXPECT_EQ(*m, c.method);
        } else {
            ASSERT_FALSE(m) << c.method;
            EXPECT_EQ(m.error(), "非法 HTTP method: " + c.method);
        }
    }
}

TEST(ReasonPhrase, KnownAndUnknown) {
    EXPECT_EQ(dovrin::reason_phrase(404), "Not Found");
    EXPECT_EQ(dovrin::reason_phrase(418), "I'm a teapot");
    EXPECT_EQ(dovrin::reason_phrase(308), "Permanent Redirect");
    EXPECT_EQ(dovrin::reason_phrase(511), "Network Authentication Required");
    for (long unknown : {306L, 419L, 509L, 599L}) EXPECT_EQ(dovrin::reason_phrase(unknown), "<unknown status code>");
}

TEST(ReplyValue, OneValueWithinTheNestingLimitElseRaw) {
    auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    auto raw = [](const std::string& text) { return dovrin::json::write_compact(dovrin::reply_value(text)); };
    EXPECT_EQ(raw(nest(127)), nest(127));
    EXPECT_EQ(raw(nest(128)), R"({"raw":")" + nest(128) + R"("})");
    EXPECT_EQ(raw(" \t\r\n{\"b\":1,\"a\":2,\"a\":3}\n"), R"({"a":3,"b":1})");
    EXPECT_EQ(raw("[1] x"), R"({"raw":"[1] x"})");
    EXPECT_EQ(raw(""), R"({"raw":""})");
    EXPECT_EQ(raw("  "), R"({"raw":"  "})");
    EXPECT_EQ(raw("\f1"), R"({"raw":"\f1"})");
    EXPECT_EQ(raw("18446744073709551616"), "1.8446744073709552e19");
}

// Calls that fail before anything is sent; nothing listens on port 1.
TEST(ForwardApiRequest, BuilderErrors) {
    struct Case {
        std::string base, token, error;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1", "a\nb", "HTTP 失败 [http://127.0.0.1:1/api/v1/x]: builder error"},
        {"ftp://127.0.0.1:1", "t", "HTTP 失败 [ftp://127.0.0.1:1/api/v1/x]: builder error for url (ftp://127.0.0.1:1/api/v1/x)"},
        {"no scheme", "t", "HTTP 失败 [no scheme/api/v1/x]: builder error"},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        auto f = boost::asio::co_spawn(
            io, dovrin::forward_api_request({c.base, c.token}, "GET", "/x", dovrin::json::Value()),
            boost::asio::use_future);
        io.run();
        auto result = f.get();
        ASSERT_FALSE(result) << c.base;
        EXPECT_EQ(result.error(), c.error);
    }
}

}  // namespace
