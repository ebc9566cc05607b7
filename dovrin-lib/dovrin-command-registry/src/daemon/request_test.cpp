// Request handling without sockets: routing, the checks and their order, the
// token, the two roads of handle_control, and the app control whitelist.
#include "daemon/app_control.h"
#include "daemon/handle_control.h"
#include "daemon/request.h"
#include "daemon/test_request.h"
#include "control/control_cases.h"
#include "json/json.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using dovrin::test::HttpRequest;
using dovrin::HttpResponse;
using dovrin::json::Value;

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
}

struct Emitted {
    std::string name;
    std::string payload;  // compact JSON
};

class Handling : public ::testing::Test {
protected:
    Handling() {
        auto emit = [this](const std::string& name, Value payload) {
            std::lock_guard lock(mutex);
            emitted.push_back({name, dovrin::json::write_compact(payload)});
            return accept_emit;
        };
        state = std::make_shared<const dovrin::DaemonState>(dovrin::DaemonState{
            token, "pontal", dovrin::app_control_handler(emit), auth});
    }

    HttpResponse post(std::string body, std::optional<std::string> type = "application/json",
                      std::string target = "/control", std::string method = "POST") {
        return run(dovrin::test::handle_http_request(state, HttpRequest{method, target, type, std::move(body)}));
    }

    std::string req(const std::string& tail) { return R"({"token":")" + token + R"(",)" + tail + "}"; }

    const std::string token = std::string(64, 'a');
    dovrin::PontalDaemonAuth auth = dovrin::new_daemon_auth();
    std::shared_ptr<const dovrin::DaemonState> state;
    std::mutex mutex;
    std::vector<Emitted> emitted;
    bool accept_emit = true;
};

HttpResponse json(unsigned status, std::string body) { return HttpResponse{status, "application/json", "", std::move(body)}; }
HttpResponse text(unsigned status, std::string body) {
    return HttpResponse{status, "text/plain; charset=utf-8", "", std::move(body)};
}

TEST_F(Handling, ChecksComeInOrderBeforeTheToken) {
    const std::string wrong = R"({"token":"nope","kind":"emit"})";
    struct Case {
        const char* what;
        HttpRequest request;
        HttpResponse expected;
    };
    const Case cases[] = {
        {"other path first", {"GET", "/x", std::nullopt, ""}, HttpResponse{404, "", "", ""}},
        {"then method", {"DELETE", "/control?q", "text/plain", wrong}, HttpResponse{405, "", "POST", ""}},
        {"absolute-form target", {"GET", "http://127.0.0.1:1/control?x", std::nullopt, ""}, HttpResponse{405, "", "POST", ""}},
        {"then media type", {"POST", "/control", "text/plain", wrong},
         text(415, "Expected request with `Content-Type: application/json`")},
        {"media type not visible ASCII", {"POST", "/control", "application/json\x01", wrong},
         text(415, "Expected request with `Content-Type: application/json`")},
        {"then size", {"POST", "/control", "application/json", std::string(2'097'153, ' ')},
         text(413, "Failed to buffer the request body: length limit exceeded")},
        {"then syntax", {"POST", "/control", "application/json", "{\"token\":\"nope\""},
         text(400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 15")},
        {"then shape", {"POST", "/control", "application/json", R"({"token":"nope"})"},
         text(422, "Failed to deserialize the JSON body into the target type: missing field `kind` at line 1 column 16")},
        {"a byte-order mark is not JSON", {"POST", "/control", "application/json", "\xef\xbb\xbf{}"},
         text(400, "Failed to parse the request body as JSON: expected value at line 1 column 1")},
        {"then the token", {"POST", "/control", "application/json", wrong}, json(401, R"({"error":"bad token"})")},
    };
    for (const auto& c : cases) EXPECT_EQ(run(dovrin::test::handle_http_request(state, c.request)), c.expected) << c.what;
    EXPECT_TRUE(emitted.empty());
}

// The answers every client sees, from the handler alone.
TEST_F(Handling, AnswersTheSharedControlCases) {
    for (const auto& c : dovrin::test::control_cases(token)) {
        const HttpRequest request{c.method, c.target, c.content_type, c.body.value_or("")};
        const HttpResponse expected{c.expected.status, c.expected.content_type, c.expected.allow, c.expected.body};
        EXPECT_EQ(run(dovrin::test::handle_http_request(state, request)), expected) << c.what;
    }
}

// In the absolute form the authority ends at the first "/", "?" or "#": a
// "/control" in the query or the fragment is no path.
TEST_F(Handling, AbsoluteFormTargetsAreRoutedByTheirPath) {
    const HttpResponse not_found{404, "", "", ""}, not_allowed{405, "", "POST", ""};
    struct Case {
        const char* target;
        HttpResponse expected;
    };
    const Case cases[] = {
        {"http://x?/control", not_found},
        {"http://x#/control", not_found},
        {"x://y?z/control", not_found},
        {"http://x?a=1#/control", not_found},
        {"http://x", not_found},
        {"http://x/control", not_allowed},
        {"http://x/control?/y", not_allowed},
        {"http://x:1/control?a#b", not_allowed},
        {"/control?http://x/", not_allowed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(dovrin::test::handle_http_request(state, HttpRequest{"GET", c.target, std::nullopt, ""})), c.expected)
            << c.target;
}

TEST_F(Handling, TokenComparison) {
    EXPECT_TRUE(dovrin::tokens_equal(token, token));
    EXPECT_FALSE(dovrin::tokens_equal(std::string(64, 'A'), token));
    EXPECT_FALSE(dovrin::tokens_equal(token + "a", token));
    EXPECT_FALSE(dovrin::tokens_equal(token.substr(1), token));
    EXPECT_FALSE(dovrin::tokens_equal("", token));
    // A single differing byte is seen wherever it is, in whole words and in
    // the bytes after the last one.
    const std::string odd = token + "abc";
    for (std::size_t at = 0; at < odd.size(); ++at) {
        std::string other = odd;
        other[at] = static_cast<char>(other[at] ^ 0x01);
        EXPECT_FALSE(dovrin::tokens_equal(other, odd)) << at;
    }
    EXPECT_TRUE(dovrin::tokens_equal(odd, odd));
    EXPECT_EQ(post(R"({"token":")" + token + R"(a","kind":"api"})"), json(401, R"({"error":"bad token"})"));
}

TEST_F(Handling, ApiRoadNeedsACredential) {
    const auto not_signed_in = json(400, R"~({"error":"桌面端未登录(无当前用户凭证)"})~");
    EXPECT_EQ(post(req(R"("kind":"api","method":"GET","path":"x")")), not_signed_in);

    ASSERT_TRUE(dovrin::set_daemon_user_token(auth, "t", "", std::nullopt));
    // Reaches the forwarding, which refuses the missing method before sending.
    EXPECT_EQ(post(req(R"("kind":"api")")), json(400, R"({"error":"非法 HTTP method: "})"));

    ASSERT_TRUE(dovrin::set_daemon_user_token(auth, "", "http://ignored", "o"));
    EXPECT_EQ(post(req(R"("kind":"api","method":"GET")")), not_signed_in);

    // A writer that failed under the lock marks the credential for good.
    ASSERT_TRUE(dovrin::set_daemon_user_token(auth, "t", "", std::nullopt));
    EXPECT_THROW((void)auth.with_write_lock([](auto&) { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(post(req(R"("kind":"api","method":"GET")")), not_signed_in);
}

TEST_F(Handling, EmitAnswersOkEvenWhenRefused) {
    accept_emit = false;
    EXPECT_EQ(post(req(R"("kind":"emit","target":"x","args":[1])")), json(200, R"({"ok":true})"));
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].name, "x");
    EXPECT_EQ(emitted[0].payload, "[1]");
}

TEST(AppControl, Whitelist) {
    struct Case {
        const char* what;
        std::string kind, target, args;  // args as JSON text
        std::string event, payload;      // event "!" : refused
    };
    const Case cases[] = {
        {"emit any target", "emit", "dovrin-session-changed", R"({"a":1})", "dovrin-session-changed", R"({"a":1})"},
        {"emit empty target", "emit", "", "null", "", "null"},
        {"emit odd target", "emit", "has blank", "2", "has blank", "2"},
        {"invoke emit", "invoke", "emit", R"({"event":"x:y","payload":[1,2]})", "x:y", "[1,2]"},
        {"invoke emit, event not a string", "invoke", "emit", R"({"event":5,"payload":1})", "app:custom", "1"},
        {"invoke emit, args a string", "invoke", "emit", R"("s")", "app:custom", "null"},
        {"invoke emit, args an array", "invoke", "emit", "[1]", "app:custom", "null"},
        {"invoke emit, args null", "invoke", "emit", "null", "app:custom", "null"},
        {"invoke emit, empty event", "invoke", "emit", R"({"event":"","payload":null})", "", "null"},
        {"switch panel", "invoke", "switch_panel", R"({"panel":"x"})", "app:switch-panel", R"({"panel":"x"})"},
        {"switch panel, null", "invoke", "switch_panel", "null", "app:switch-panel", "null"},
        {"kind case matters", "Emit", "x", "null", "!", "pontal daemon 不支持 Emit x(白名单外)"},
        {"invoke, empty target", "invoke", "", "null", "!", "pontal daemon 不支持 invoke (白名单外)"},
        {"hyphenated switch-panel", "invoke", "switch-panel", "null", "!",
         "pontal daemon 不支持 invoke switch-panel(白名单外)"},
        {"api upper case", "API", "", "null", "!", "pontal daemon 不支持 API (白名单外)"},
    };
    for (const auto& c : cases) {
        auto args = dovrin::json::parse(c.args);
        ASSERT_TRUE(args) << c.what;
        auto event = dovrin::app_control_event(c.kind, c.target, *args);
        if (c.event == "!") {
            ASSERT_FALSE(event) << c.what;
            EXPECT_EQ(event.error(), c.payload) << c.what;
        } else {
            ASSERT_TRUE(event) << c.what;
            EXPECT_EQ(event->name, c.event) << c.what;
            EXPECT_EQ(dovrin::json::write_compact(event->payload), c.payload) << c.what;
        }
    }
}

TEST(AppControl, RefusalReachesTheClientAs400) {
    std::vector<std::string> names;
    auto handler = dovrin::app_control_handler([&](const std::string& n, Value) {
        names.push_back(n);
        return true;
    });
    auto refused = run(handler("invoke", "nope", Value()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(names.empty());
    auto ok = run(handler("invoke", "switch_panel", Value()));
    ASSERT_TRUE(ok);
    EXPECT_EQ(dovrin::json::write_compact(*ok), R"({"ok":true})");
    EXPECT_EQ(names, std::vector<std::string>{"app:switch-panel"});
}

}  // namespace
