// Forwarded calls through the system's HTTP client (libcurl, WinHTTP) to a
// scripted back-end on loopback: the same cases on every system.
#include "engine/api_http.h"
#include "platform/system.h"
#include "support/temp_dir.h"
#include "support/backend.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using dovrin::test::Arrival;
using dovrin::test::Backend;
using dovrin::test::response;

// Runs forwarded calls on a runtime thread of their own.
class Calls {
public:
    Calls() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Calls() {
        guard_.reset();
        thread_.join();
    }
    std::future<std::expected<dovrin::json::Value, std::string>> forward(std::string base, std::string method,
                                                                         std::string path,
                                                                         dovrin::json::Value body = {}) {
        return asio::co_spawn(io_,
                              dovrin::forward_api_request({std::move(base), "t0k"}, std::move(method),
                                                          std::move(path), std::move(body)),
                              asio::use_future);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

std::string compact(const std::expected<dovrin::json::Value, std::string>& r) {
    return r ? dovrin::json::write_compact(*r) : "error: " + r.error();
}

// The Host field names an IPv6 address in its brackets, as the URL writes it.
TEST(Transport, AnIpv6BaseIsNamedInBracketsInTheHostField) {
    Backend backend([](const Arrival&) { return response(200, "OK", "application/json", "{}"); }, "::1");
    Calls calls;
    EXPECT_EQ(compact(calls.forward(backend.base(), "GET", "/p").get()), "{}");
    const auto arrivals = backend.arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].header("host"), "[::1]:" + std::to_string(backend.port()));
}

TEST(Transport, RedirectIsFollowedAndALegacyCharsetDecoded) {
    Backend backend([](const Arrival& a) -> std::optional<std::string> {
        if (a.target == "/api/v1/start") return response(302, "Found", "", "", "Location: latin?x=1\r\n");
        if (a.target == "/api/v1/latin?x=1")
            return response(200, "OK", "text/plain; Charset=\"ISO-8859-1\"", "caf\xE9 \x80 \x9f");
        return response(404, "Not Found", "", "");
    });
    Calls calls;
    auto reply = calls.forward(backend.base(), "POST", "/start", dovrin::json::Value(dovrin::json::Object{})).get();
    // windows-1252, as the Encoding Standard maps that label.
    EXPECT_EQ(compact(reply), R"({"raw":"café € Ÿ"})");
    const auto arrivals = backend.arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].method, "POST");
    EXPECT_EQ(arrivals[0].body, "{}");
    // 302 turns the POST into a GET without the body.
    EXPECT_EQ(arrivals[1].method, "GET");
    EXPECT_EQ(arrivals[1].body, "");
    EXPECT_EQ(arrivals[1].header("content-type"), std::nullopt);
    EXPECT_EQ(arrivals[1].header("authorization"), "Bearer t0k");
}

TEST(Transport, RequestCarriesMethodCredentialBodyAndNothingElseOfOurs) {
    Backend backend([](const Arrival&) { return response(200, "OK", "application/json", R"({"b":1,"a":[true]})"); });
    Calls calls;
    dovrin::json::Object body;
    body.emplace("b", dovrin::json::Value(std::uint64_t{1}));
    body.emplace("a", dovrin::json::Value("é"));
    EXPECT_EQ(compact(calls.forward(backend.base(), "PUT", "/items/7?q=a%20b", dovrin::json::Value(body)).get()),
              R"({"a":[true],"b":1})");
    EXPECT_EQ(compact(calls.forward(backend.base(), "GET", "///list").get()), R"({"a":[true],"b":1})");
    EXPECT_EQ(compact(calls.forward(backend.base(), "get", "").get()), R"({"a":[true],"b":1})");

    const auto arrivals = backend.arrivals();
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(arrivals[0].method, "PUT");
    EXPECT_EQ(arrivals[0].target, "/api/v1/items/7?q=a%20b");
    EXPECT_EQ(arrivals[0].body, R"({"a":"é","b":1})");
    EXPECT_EQ(arrivals[0].header("content-type"), "application/json");
    EXPECT_EQ(arrivals[0].header("content-length"), std::to_string(arrivals[0].body.size()));
    EXPECT_EQ(arrivals[1].method, "GET");
    EXPECT_EQ(arrivals[1].target, "/api/v1/list");
    EXPECT_EQ(arrivals[2].method, "get");
    EXPECT_EQ(arrivals[2].target, "/api/v1/");
    for (const auto& a : arrivals) {
        EXPECT_EQ(a.header("authorization"), "Bearer t0k") << a.method;
        EXPECT_EQ(a.header("accept"), "*/*") << a.method;
        // Nothing asks for a compressed answer or for a cookie to be kept.
        EXPECT_EQ(a.header("accept-encoding"), std::nullopt) << a.method;
        EXPECT_EQ(a.header("cookie"), std::nullopt) << a.method;
        EXPECT_EQ(a.header("user-agent"), std::nullopt) << a.method;
        EXPECT_EQ(a.header("host"), "127.0.0.1:" + std::to_string(backend.port())) << a.method;
    }
    EXPECT_EQ(arrivals[1].header("content-type"), std::nullopt);
    EXPECT_EQ(arrivals[1].body, "");
}

TEST(Transport, LengthOnlyWhereABodyGoesOrIsExpected) {
    Backend backend([](const Arrival&) { return response(200, "OK", "application/json", "{}"); });
    Calls calls;
    struct Case {
        std::string method;
        std::optional<std::string> length;
    };
    const Case cases[] = {{"GET", std::nullopt}, {"DELETE", std::nullopt}, {"OPTIONS", std::nullopt},
                          {"POST", "0"}, {"PUT", "0"}, {"PATCH", "0"}};
    for (const auto& c : cases) ASSERT_EQ(compact(calls.forward(backend.base(), c.method, "x").get()), "{}") << c.method;
    const auto arrivals = backend.arrivals();
    ASSERT_EQ(arrivals.size(), std::size(cases));
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        EXPECT_EQ(arrivals[i].method, cases[i].method);
        EXPECT_EQ(arrivals[i].header("content-length"), cases[i].length) << cases[i].method;
        EXPECT_EQ(arrivals[i].header("content-type"), std::nullopt) << cases[i].method;
        EXPECT_EQ(arrivals[i].header("transfer-encoding"), std::nullopt) << cases[i].method;
    }
}

TEST(Transport, StatusesAndRedirectsWithoutATargetAreTheAnswer) {
    Backend backend([](const Arrival& a) -> std::optional<std::string> {
        if (a.target == "/api/v1/gone") return response(404, "Nope", "text/plain", "missing");
        if (a.target == "/api/v1/moved") return response(301, "Moved Permanently", "", "");
        if (a.target == "/api/v1/two")
            return response(302, "Found", "text/plain", "two", "Location: /a\r\nLocation: /b\r\n");
        if (a.target == "/api/v1/created") return response(201, "Created", "application/json", " [1] ");
        if (a.target == "/api/v1/empty") return response(204, "No Content", "", "");
        return response(599, "Odd", "application/json", R"({"x":1})");
    });
    Calls calls;
    struct Case {
        std::string path, expected;
    };
    const Case cases[] = {
        {"gone", R"(error: HTTP 404 Not Found: {"raw":"missing"})"},
        {"moved", R"(error: HTTP 301 Moved Permanently: {"raw":""})"},
        {"two", R"(error: HTTP 302 Found: {"raw":"two"})"},
        {"created", "[1]"},
        {"empty", R"({"raw":""})"},
        {"other", R"(error: HTTP 599 <unknown status code>: {"x":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(calls.forward(backend.base(), "GET", c.path).get()), c.expected) << c.path;
}

TEST(Transport, HungBackendDelaysNoOtherCall) {
    Backend backend([](const Arrival& a) -> std::optional<std::string> {
        if (a.target.starts_with("/api/v1/hang")) return std::nullopt;
        return response(200, "OK", "application/json", R"({"ok":true})");
    });
    Calls calls;
    std::vector<std::future<std::expected<dovrin::json::Value, std::string>>> hung;
    for (int i = 0; i < 3; ++i) hung.push_back(calls.forward(backend.base(), "GET", "hang/" + std::to_string(i)));
    for (int i = 0; i < 50 && backend.waiting() < 3; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(backend.waiting(), 3);

    auto answered = calls.forward(backend.base(), "GET", "quick");
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(compact(answered.get()), R"({"ok":true})");
    for (auto& h : hung) EXPECT_EQ(h.wait_for(0s), std::future_status::timeout);

    // Once the back-end goes, the held calls end too (answered or not).
    backend.stop();
    for (auto& h : hung) EXPECT_EQ(h.wait_for(10s), std::future_status::ready);
}

TEST(Transport, BackendDownIsASendError) {
    int port = 0;
    {
        asio::io_context io;
        tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    Calls calls;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/x";
    EXPECT_EQ(compact(calls.forward("http://127.0.0.1:" + std::to_string(port), "GET", "x").get()),
              "error: HTTP 失败 [" + url + "]: error sending request for url (" + url + ")");
}

// The proxy variables as a case sets them, put back as they were when the
// object goes (last set, first restored).
class ProxyVariables {
public:
    explicit ProxyVariables(const std::vector<std::pair<const char*, std::string>>& set) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            vars_.push_back(std::make_unique<dovrin::test::ScopedEnv>(name, std::nullopt));
        for (const auto& [name, value] : set)
            vars_.push_back(std::make_unique<dovrin::test::ScopedEnv>(name, std::filesystem::path(value)));
    }
    ~ProxyVariables() {
        while (!vars_.empty()) vars_.pop_back();
    }

private:
    std::vector<std::unique_ptr<dovrin::test::ScopedEnv>> vars_;
};

TEST(Transport, TheEnvironmentsProxyCarriesTheCall) {
    Backend backend([](const Arrival&) { return response(200, "OK", "application/json", R"({"via":"direct"})"); });
    Backend proxy([](const Arrival&) { return response(200, "OK", "application/json", R"({"via":"proxy"})"); });
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::string via;
    };
    std::vector<Case> cases = {
        {{}, "direct"},
        {{{"http_proxy", proxy_url}}, "proxy"},
        {{{"all_proxy", proxy_url}}, "proxy"},
        {{{"http_proxy", proxy_url}, {"no_proxy", "example.org, 127.0.0.1"}}, "direct"},
        {{{"http_proxy", proxy_url}, {"no_proxy", "example.org"}}, "proxy"},
    };
    // Windows reads variable names in any case.
    if (dovrin::platform::executable_suffix == ".exe")
        cases.push_back({{{"Http_Proxy", proxy_url}}, "proxy"});
    Calls calls;
    for (const auto& c : cases) {
        const ProxyVariables vars(c.env);
        EXPECT_EQ(compact(calls.forward(backend.base(), "GET", "p").get()), R"({"via":")" + c.via + "\"}")
            << (c.env.empty() ? "" : c.env.front().first);
    }
    const auto via_proxy = proxy.arrivals();
    ASSERT_FALSE(via_proxy.empty());
    // The proxy is told where the call goes (libcurl writes the whole URL
    // as the target; Wine's WinHTTP only the path, with the Host field).
    EXPECT_TRUE(via_proxy.front().target.ends_with("/api/v1/p")) << via_proxy.front().target;
    EXPECT_EQ(via_proxy.front().header("host"), "127.0.0.1:" + std::to_string(backend.port()));
}

// Names in other scripts go out in their "xn--" form, whether the API base
// holds one or a redirect leads to one. The environment's proxy stands in for
// the name service: it is the back-end that such a name reaches on loopback.
TEST(Transport, HostsInAnyScriptReachTheBackEndByTheirAsciiName) {
    Backend named([](const Arrival&) { return response(200, "OK", "application/json", R"({"at":"named"})"); });
    Backend origin([](const Arrival& a) -> std::optional<std::string> {
        if (a.target == "/api/v1/to-german")
            return response(302, "Found", "", "", "Location: http://B\xC3\xBC" "cher.example:8080/api/v1/next\r\n");
        if (a.target == "/api/v1/to-chinese")
            return response(307, "Temporary Redirect", "", "",
                            "Location: //%E4%BD%A0%E5%A5%BD%E4%BD%A0%E5%A5%BD/api/v1/next?q=1\r\n");
        return response(404, "Not Found", "", "");
    });
    const ProxyVariables vars({{"http_proxy", "http://127.0.0.1:" + std::to_string(named.port())},
                               {"no_proxy", "127.0.0.1"}});
    Calls calls;
    EXPECT_EQ(compact(calls.forward(origin.base(), "GET", "to-german").get()), R"({"at":"named"})");
    EXPECT_EQ(compact(calls.forward(origin.base(), "POST", "to-chinese", dovrin::json::Value(dovrin::json::Object{})).get()),
              R"({"at":"named"})");
    EXPECT_EQ(compact(calls.forward("http://\xEF\xBC\xA7o.\xE4\xBE\x8B\xE3\x81\x88:81/", "GET", "p").get()),
              R"({"at":"named"})");

    const auto arrivals = named.arrivals();
    ASSERT_EQ(arrivals.size(), 3u);
    struct Expected {
        std::string host, path, method;
    };
    const Expected expected[] = {
        {"xn--bcher-kva.example:8080", "/api/v1/next", "GET"},
        {"xn--6qqa088eba", "/api/v1/next?q=1", "POST"},
        {"go.xn--r8jz45g:81", "/api/v1/p", "GET"},
    };
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        EXPECT_EQ(arrivals[i].header("host"), expected[i].host);
        EXPECT_TRUE(arrivals[i].target.ends_with(expected[i].path)) << arrivals[i].target;
        EXPECT_EQ(arrivals[i].method, expected[i].method);
    }
    // The bearer token stays with the origin it was given for.
    EXPECT_EQ(arrivals[0].header("authorization"), std::nullopt);
    EXPECT_EQ(arrivals[2].header("authorization"), "Bearer t0k");
}

}  // namespace
