// The control server end to end: the harness process, real clients on
// loopback (curl for HTTP/1.1, nghttp for HTTP/2 prior knowledge), a stub
// back-end for forwarding, and raw sockets for broken input.
#include "control/control_cases.h"
#include "stub_backend.h"
#include "support.h"

#include "json/json.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <dirent.h>
#include <future>
#include <regex>
#include <set>

namespace dovrin::test {
namespace {

using namespace std::chrono_literals;

const std::string json_type = "application/json";
const std::string text_type = "text/plain; charset=utf-8";

std::string emit_body(const std::string& token, const std::string& extra = "") {
    return R"({"token":")" + token + R"(","kind":"emit","target":"t")" + extra + "}";
}

// HTTP/1.1 carries these as transport headers; they are not part of the answer.
Reply comparable(Reply r) {
    r.headers.erase("connection");
    r.headers.erase("keep-alive");
    return r;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness.wait_started()) << harness.err(); }
    Harness harness;
};

TEST_F(Server, AnnouncesPortAndWritesEndpointFiles) {
    const std::string port_text = read_text(harness.runtime_dir() / "pontal-app.port");
    EXPECT_EQ(harness.out(), "[daemon] pontal control server on 127.0.0.1:" + port_text + "\n");
    EXPECT_TRUE(std::regex_match(port_text, std::regex("[1-9][0-9]{0,4}"))) << port_text;
    const std::string token = harness.token();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    EXPECT_EQ(harness.err(), "");
    // The token never shows on either stream.
    EXPECT_EQ(harness.out().find(token), std::string::npos);

    struct stat st{};
    ASSERT_EQ(::stat((harness.runtime_dir() / "pontal-app.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(harness.runtime_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((harness.home() / ".dovrin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ServerStart, SecondStartWritesNewTokenAndIgnoresSessionDirVariable) {
    TempDir home;
    std::string first_token;
    {
        Harness first({}, {}, home.path);
        ASSERT_TRUE(first.wait_started());
        first_token = first.token();
    }
    Harness second({}, {{"DOVRIN_SESSION_RUNTIME_DIR", (home.path / "elsewhere").string()}}, home.path);
    ASSERT_TRUE(second.wait_started());
    EXPECT_NE(second.token(), first_token);
    EXPECT_EQ(second.out(), "[daemon] pontal control server on 127.0.0.1:" + std::to_string(second.port()) + "\n");
    EXPECT_FALSE(std::filesystem::exists(home.path / "elsewhere"));
}

// Socket inodes of a process that are listening TCP sockets.
std::size_t listening_sockets_of(int pid) {
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::size_t listening = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(read_text(table));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string x; fields >> x;) f.push_back(x);
            if (f.size() > 9 && f[3] == "0A" && inodes.count(f[9])) ++listening;
        }
    }
    return listening;
}

TEST(ServerStart, RuntimeAsAFileFailsWithTheLineAndServesNothing) {
    TempDir home;
    std::filesystem::create_directories(home.path / ".dovrin");
    write_text(home.path / ".dovrin" / "runtime", "not a folder");
    Harness harness({}, {}, home.path);
    ASSERT_TRUE(harness.wait_started());
    EXPECT_EQ(harness.err(), "[daemon] pontal control server 启动失败: 写 endpoint 失败: File exists (os error 17)\n");
    EXPECT_EQ(harness.out(), "");
    EXPECT_TRUE(harness.running());
    EXPECT_EQ(listening_sockets_of(harness.pid()), 0u);
    EXPECT_EQ(read_text(home.path / ".dovrin" / "runtime"), "not a folder");
}

// Without a profile folder the endpoint files have no place: the start task
// stops as a failed task, before anything is written, and neither the
// announcement nor the failure line appears. Needs root to become a user
// that has no password entry.
TEST(ServerStart, WithoutAProfileFolderTheStartTaskStops) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without a password entry";
    constexpr unsigned nobody_known = 3'999'999'991u;
    if (::getpwuid(nobody_known) != nullptr) GTEST_SKIP() << "test uid has a password entry";
    TempDir cwd, out;
    const std::string id = std::to_string(nobody_known);
    const std::string err_file = shell_quote((out.path / "err").string());
    // The harness runs on after its start task stopped: it is ended once its
    // standard error has had a moment to take any further line.
    run("cd " + shell_quote(cwd.path.string()) + " && (env -u HOME -u DOVRIN_SESSION_RUNTIME_DIR setpriv --reuid=" + id +
        " --regid=" + id + " --clear-groups " + shell_quote(DOVRIN_CONTROL_SERVE) + " >/dev/null 2>" + err_file +
        " & pid=$!; for i in $(seq 200); do [ -s " + err_file + " ] && break; sleep 0.05; done; sleep 0.3; kill $pid)");
    const std::string err = read_text(out.path / "err");
    EXPECT_EQ(err, "[runtime] task stopped: OS user home directory is unavailable\n");
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path));
}

TEST_F(Server, BothProtocolsGiveTheSameAnswers) {
    const int port = harness.port();
    for (const auto& c : control_cases(harness.token())) {
        const Request request{c.method, c.target, c.content_type, c.body};
        Reply expected{static_cast<int>(c.expected.status), {}, c.expected.body};
        if (!c.expected.content_type.empty()) expected.headers["content-type"] = c.expected.content_type;
        if (!c.expected.allow.empty()) expected.headers["allow"] = c.expected.allow;
        expected.headers["content-length"] = std::to_string(c.expected.body.size());
        const Reply h1 = comparable(curl_request(port, request));
        const Reply h2 = nghttp_request(port, request);
        EXPECT_EQ(h1, expected) << c.what << " (HTTP/1.1)\n" << h1.status << " " << h1.body;
        EXPECT_EQ(h2, expected) << c.what << " (HTTP/2)\n" << h2.status << " " << h2.body;
    }
}

TEST_F(Server, HeadGets405) {
    const Reply head = curl_request(harness.port(), {"HEAD", "/control", std::nullopt, std::nullopt});
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(head.headers.at("allow"), "POST");
}

TEST_F(Server, WhitelistedRequestsRaiseEvents) {
    const std::string token = harness.token();
    struct Case {
        std::string body_tail;  // after token
        std::string reply;
        std::string event_line;  // empty: nothing delivered
    };
    const Case cases[] = {
        {R"("kind":"emit","target":"dovrin-session-changed","args":{"b":1,"a":2},"method":"GET","path":"/x","body":1})",
         R"({"ok":true})", R"({"event":"dovrin-session-changed","payload":{"a":2,"b":1}})"},
        {R"("kind":"invoke","target":"emit","args":{"event":"x:y","payload":[1,2]})", R"({"ok":true})",
         R"({"event":"x:y","payload":[1,2]})"},
        {R"("kind":"invoke","target":"emit","args":"s")", R"({"ok":true})", R"({"event":"app:custom","payload":null})"},
        {R"("kind":"invoke","target":"switch_panel","args":{"panel":"x"})", R"({"ok":true})",
         R"({"event":"app:switch-panel","payload":{"panel":"x"}})"},
        {R"("kind":"emit","target":"has blank","args":1)", R"({"ok":true})", ""},
        {R"("kind":"emit","target":"切换","args":1)", R"({"ok":true})", R"({"event":"切换","payload":1})"},
        {R"("kind":"Emit","target":"x")", R"~({"error":"pontal daemon 不支持 Emit x(白名单外)"})~", ""},
        {R"("kind":"invoke","target":"switch-panel")", R"~({"error":"pontal daemon 不支持 invoke switch-panel(白名单外)"})~",
         ""},
    };
    std::size_t lines = 1;  // the announcement
    for (const auto& c : cases) {
        const Reply r = curl_request(harness.port(), {"POST", "/control", json_type,
                                                      R"({"token":")" + token + R"(",)" + c.body_tail + "}"});
        EXPECT_EQ(r.body, c.reply) << c.body_tail;
        if (!c.event_line.empty()) {
            auto out = harness.wait_out_lines(++lines);
            ASSERT_EQ(out.size(), lines) << c.body_tail;
            EXPECT_EQ(out.back(), c.event_line);
        }
    }
    // Nothing was printed for the refused and undeliverable ones.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(harness.wait_out_lines(lines, 0ms).size(), lines);
}

// A connection that sends garbage, or stops halfway, gets a clear answer or
// is closed; the server keeps serving.
TEST_F(Server, BrokenInputIsAnsweredOrClosed) {
    const int port = harness.port();
    struct Case {
        const char* what;
        std::string bytes;
        std::string reply_starts;  // empty: only closing is required
        bool half_close;
    };
    const Case cases[] = {
        {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400", false},
        {"bad header", "POST /control HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400", false},
        {"huge head", "POST /control HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", "HTTP/1.1 431", false},
        {"truncated body",
         "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"token\"",
         "", true},
        {"bad chunked body",
         "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400", false},
        {"HTTP/2 preface then garbage", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, 'x'), "", false},
        {"HTTP/2 preface cut short", "PRI * HTTP/2.0\r\n", "", true},
    };
    for (const auto& c : cases) {
        const std::string got = raw_exchange(port, c.bytes, 5s, c.half_close);
        EXPECT_TRUE(got.ends_with("<closed>")) << c.what << ": " << got.substr(0, 200);
        if (!c.reply_starts.empty()) {
            EXPECT_TRUE(got.starts_with(c.reply_starts)) << c.what << ": " << got.substr(0, 200);
        }
    }
    EXPECT_TRUE(harness.running());
    EXPECT_EQ(curl_request(port, {"POST", "/control", json_type, emit_body(harness.token())}).body, R"({"ok":true})");
}

TEST_F(Server, ChunkedBodiesAreLimitedToo) {
    const std::string token = harness.token();
    auto chunked = [](const std::string& body) {
        std::string out;
        for (std::size_t i = 0; i < body.size(); i += 65536) {
            const auto part = body.substr(i, 65536);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    const std::string head =
        "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    const std::string exact = emit_body(token) + std::string(2'097'152 - emit_body(token).size(), ' ');
    const std::string ok = raw_exchange(harness.port(), head + chunked(exact), 5s);
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok.substr(0, 200);
    const std::string big = raw_exchange(harness.port(), head + chunked(exact + " "), 5s);
    EXPECT_TRUE(big.starts_with("HTTP/1.1 413")) << big.substr(0, 200);
    EXPECT_NE(big.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
}

TEST_F(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
    const std::string body = emit_body(harness.token());
    const std::string one = "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string got = raw_exchange(harness.port(), one + one + one, 1s);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = got.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 3u) << got;
}

// ---- forwarding ------------------------------------------------------------

class Forwarding : public ::testing::Test {
protected:
    void SetUp() override {
        harness = std::make_unique<Harness>(std::vector<std::string>{"--token", "tok-1", "--api-base", stub.base() + "//",
                                                                     "--org-id", "org-9"});
        ASSERT_TRUE(harness->wait_started()) << harness->err();
        token = harness->token();
    }

    Reply api(const std::string& fields) {
        return curl_request(harness->port(),
                            {"POST", "/control", json_type, R"({"token":")" + token + R"(","kind":"api",)" + fields + "}"});
    }

    StubBackend stub;
    std::unique_ptr<Harness> harness;
    std::string token;
};

TEST_F(Forwarding, SendsMethodUrlBodyAndHeaders) {
    struct Case {
        const char* what;
        std::string fields;
        std::string method, target;
        std::optional<std::string> body;  // none: no body and no Content-Type
    };
    const Case cases[] = {
        {"GET with query", R"("method":"GET","path":"/echo?q=1&r=%20")", "GET", "/api/v1/echo?q=1&r=%20", std::nullopt},
        {"extension method kept as written", R"("method":"get","path":"echo")", "get", "/api/v1/echo", std::nullopt},
        {"blank in the query", R"("method":"GET","path":"echo?q=a b")", "GET", "/api/v1/echo?q=a%20b", std::nullopt},
        {"leading slashes dropped", R"("method":"DELETE","path":"///echo/users")", "DELETE", "/api/v1/echo/users",
         std::nullopt},
        {"object body sorted", R"("method":"PATCH","path":"echo","body":{"b":1,"a":2})", "PATCH", "/api/v1/echo",
         R"({"a":2,"b":1})"},
        {"empty object body", R"("method":"POST","path":"echo","body":{})", "POST", "/api/v1/echo", "{}"},
        {"false body", R"("method":"PUT","path":"echo","body":false)", "PUT", "/api/v1/echo", "false"},
        {"null body", R"("method":"POST","path":"echo","body":null)", "POST", "/api/v1/echo", std::nullopt},
        {"GET with a body", R"("method":"GET","path":"echo","body":[1])", "GET", "/api/v1/echo", "[1]"},
        {"non-ASCII path and query in upper-case hex", R"("method":"GET","path":"echo/用户?q=é")", "GET",
         "/api/v1/echo/%E7%94%A8%E6%88%B7?q=%C3%A9", std::nullopt},
    };
    for (const auto& c : cases) {
        const Reply r = api(c.fields);
        ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
        auto echo = dovrin::json::parse(r.body);
        ASSERT_TRUE(echo) << r.body;
        EXPECT_EQ(echo->find("method")->as_string(), c.method) << c.what;
        EXPECT_EQ(echo->find("target")->as_string(), c.target) << c.what;
        const auto& headers = *echo->find("headers");
        EXPECT_EQ(headers.find("authorization")->as_string(), "Bearer tok-1") << c.what;
        EXPECT_EQ(headers.find("accept")->as_string(), "*/*") << c.what;
        EXPECT_EQ(headers.find("accept-encoding"), nullptr) << c.what;
        EXPECT_EQ(headers.find("expect"), nullptr) << c.what;
        for (const auto& [name, value] : headers.as_object())
            EXPECT_EQ(value.as_string().find("org-9"), std::string::npos) << c.what << ": " << name;
        if (c.body) {
            EXPECT_EQ(echo->find("body")->as_string(), *c.body) << c.what;
            EXPECT_EQ(headers.find("content-type")->as_string(), "application/json") << c.what;
        } else {
            EXPECT_EQ(echo->find("body")->as_string(), "") << c.what;
            EXPECT_EQ(headers.find("content-type"), nullptr) << c.what;
        }
    }
}

TEST_F(Forwarding, RelaysRepliesAndErrors) {
    auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    stub.set("/api/v1/created", {201, "application/json", R"({"b":1,"a":2,"a":3})"});
    stub.set("/api/v1/empty", {204, "", ""});
    stub.set("/api/v1/trailing", {200, "application/json", "[1] x"});
    stub.set("/api/v1/spaced", {200, "application/json", " \r\n\t{\"x\":1.5} \n"});
    stub.set("/api/v1/deep127", {200, "application/json", nest(127)});
    stub.set("/api/v1/deep128", {200, "application/json", nest(128)});
    stub.set("/api/v1/latin1", {200, "text/plain; Charset=\"ISO-8859-1\"", "\x80 caf\xe9"});
    stub.set("/api/v1/utf16", {200, "text/plain; charset=utf-8", std::string("\xff\xfeh\0i\0", 6)});
    stub.set("/api/v1/broken", {200, "text/plain", "a\xff" "b"});
    stub.set("/api/v1/unknown-label", {200, "text/plain; charset=no-such", "caf\xc3\xa9"});
    stub.set("/api/v1/gone", {404, "text/plain", "not here"});
    stub.set("/api/v1/odd", {599, "application/json", R"({"e":1})"});
    // A bad Shift_JIS lead byte must not swallow the "]" after it.
    stub.set("/api/v1/sjis", {200, "application/json; charset=shift_jis", "[\"\x85]\"]"});

    struct Case {
        const char* path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"created", 200, R"({"a":3,"b":1})"},
        {"empty", 200, R"({"raw":""})"},
        {"trailing", 200, R"({"raw":"[1] x"})"},
        {"spaced", 200, R"({"x":1.5})"},
        {"deep127", 200, nest(127)},
        {"deep128", 200, R"({"raw":")" + nest(128) + R"("})"},
        {"latin1", 200, R"({"raw":"€ café"})"},
        {"utf16", 200, R"({"raw":"hi"})"},
        {"broken", 200, R"({"raw":"a�b"})"},
        {"unknown-label", 200, R"({"raw":"café"})"},
        {"gone", 400, R"({"error":"HTTP 404 Not Found: {\"raw\":\"not here\"}"})"},
        {"odd", 400, R"({"error":"HTTP 599 <unknown status code>: {\"e\":1}"})"},
        {"sjis", 200, R"(["�]"])"},
        {"redirect/10", 200, R"({"done":true})"},
    };
    for (const auto& c : cases) {
        const Reply r = api(std::string(R"("method":"GET","path":")") + c.path + "\"");
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }

    const std::string base = stub.base() + "/api/v1/";
    const Reply too_many = api(R"("method":"GET","path":"redirect/11")");
    EXPECT_EQ(too_many.body, R"({"error":"HTTP 失败 [)" + base + "redirect/11]: error following redirect for url (" +
                                 base + "redirect/0)\"}");
}

// A connection kept from an earlier call may be closed by the back-end at
// any time; a client that re-sends on a new one delivers a POST twice.
TEST_F(Forwarding, EachCallHasItsOwnConnectionAndIsSentOnce) {
    stub.set_keep_alive(true);
    ASSERT_EQ(api(R"("method":"GET","path":"echo/1")").status, 200);
    ASSERT_EQ(api(R"("method":"GET","path":"echo/2")").status, 200);
    auto arrived = stub.arrivals();
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_NE(arrived[0].client_port, arrived[1].client_port);
    // The client closes each connection once its call is done.
    for (int i = 0; i < 200 && stub.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stub.open_connections(), 0);

    const std::string url = stub.base() + "/api/v1/reset";
    const Reply r = api(R"("method":"POST","path":"reset","body":{"n":1})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"HTTP 失败 [)" + url + "]: error sending request for url (" + url + ")\"}");
    arrived = stub.arrivals();
    const auto resets = std::count_if(arrived.begin(), arrived.end(),
                                      [](const Arrival& a) { return a.target == "/api/v1/reset"; });
    EXPECT_EQ(resets, 1);
}

TEST_F(Forwarding, RedirectsKeepTheBodyWithItsMethod) {
    struct Case {
        std::string method;
        int status;
        std::string body;  // "null": none
        std::string sent_method;
        bool body_kept;
    };
    const Case cases[] = {
        {"POST", 301, R"({"a":1})", "GET", false},
        {"POST", 302, R"({"a":1})", "GET", false},
        {"POST", 303, R"({"a":1})", "GET", false},
        {"PUT", 303, R"({"a":1})", "GET", false},
        {"PATCH", 303, R"({"a":1})", "GET", false},
        {"DELETE", 303, R"({"a":1})", "GET", false},
        {"post", 303, R"({"a":1})", "GET", false},
        {"GET", 303, "[1]", "GET", true},
        {"PUT", 301, R"({"a":1})", "PUT", true},
        {"PATCH", 302, R"({"a":1})", "PATCH", true},
        {"DELETE", 301, R"({"a":1})", "DELETE", true},
        {"post", 302, R"({"a":1})", "post", true},
        {"POST", 307, R"({"a":1})", "POST", true},
        {"POST", 308, R"({"a":1})", "POST", true},
        {"PUT", 307, "false", "PUT", true},
        {"PATCH", 308, R"({"a":1})", "PATCH", true},
        {"DELETE", 307, "null", "DELETE", false},
        {"HEAD", 303, "null", "HEAD", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string what = c.method + " " + std::to_string(c.status) + " " + c.body;
        const std::string target = "/api/v1/echo/" + std::to_string(++n);
        const Reply r = api(R"("method":")" + c.method + R"(","path":"to/)" + std::to_string(c.status) + "?loc=" +
                            target + R"(","body":)" + c.body);
        EXPECT_EQ(r.status, 200) << what << ": " << r.body;
        const auto arrived = stub.arrivals();
        auto it = std::find_if(arrived.begin(), arrived.end(), [&](const Arrival& a) { return a.target == target; });
        ASSERT_NE(it, arrived.end()) << what;
        EXPECT_EQ(it->method, c.sent_method) << what;
        EXPECT_EQ(it->header("authorization"), "Bearer tok-1") << what;
        if (c.body_kept) {
            EXPECT_EQ(it->body, c.body) << what;
            EXPECT_EQ(it->header("content-type"), "application/json") << what;
            EXPECT_EQ(it->header("content-length"), std::to_string(c.body.size())) << what;
        } else {
            EXPECT_EQ(it->body, "") << what;
            EXPECT_EQ(it->header("content-type"), std::nullopt) << what;
            EXPECT_EQ(it->header("content-length"), std::nullopt) << what;
        }
    }
}

// The bearer token is not carried to another origin.
TEST_F(Forwarding, RedirectToAnotherOriginDropsTheCredential) {
    const std::string other = "http://localhost:" + std::to_string(stub.port()) + "/api/v1/echo/other";
    const Reply r = api(R"("method":"POST","path":"to/307?loc=)" + other + R"(","body":{"a":1})");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto arrived = stub.arrivals();
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(arrived[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(arrived[1].target, "/api/v1/echo/other");
    EXPECT_EQ(arrived[1].method, "POST");
    EXPECT_EQ(arrived[1].body, R"({"a":1})");
    EXPECT_EQ(arrived[1].header("authorization"), std::nullopt);
}

// Each Location is resolved against the URL that it answered, the way
// browsers resolve it, and the next request is written like the first.
TEST_F(Forwarding, RedirectTargetsAreResolvedAsBrowsersDo) {
    StubBackend other;
    const std::string port = std::to_string(stub.port()), other_port = std::to_string(other.port());
    struct Case {
        const char* what;
        std::string location;
        bool at_other;       // the next request reaches the other back-end
        std::string target;  // the next request's target
        bool authorized;     // it carries the bearer token
        std::string error;   // or: the call fails with this description
    };
    const Case cases[] = {
        {"fragment only: the same resource", "#frag", false, "/api/v1/loc/1?q=1", true, ""},
        {"blanks and non-ASCII", "/api/v1/echo/a b/é?c d=é", false, "/api/v1/echo/a%20b/%C3%A9?c%20d=%C3%A9", true, ""},
        {"tab inside", "/api/v1/ec\tho/3", false, "/api/v1/echo/3", true, ""},
        {"same scheme without slashes: relative", "http:echo/4", false, "/api/v1/loc/echo/4", true, ""},
        {"backslash: another origin", "/\\127.0.0.1:" + other_port + "/x", true, "/x", false, ""},
        {"dot segments", "../echo/./a/../6", false, "/api/v1/echo/6", true, ""},
        {"scheme-relative, same origin", "//127.0.0.1:" + port + "/api/v1/echo/7", false, "/api/v1/echo/7", true, ""},
        {"other host name: another origin", "http://localhost:" + port + "/api/v1/echo/8", false, "/api/v1/echo/8",
         false, ""},
        {"not HTTP", "ftp://h/x", false, "", false, "error following redirect for url (ftp://h/x)"},
        {"unsupported scheme", "mailto:a@b", false, "", false, "error following redirect"},
        {"not a URL", "http://[::1", false, "", false, "error following redirect"},
        {"host name against the joiner rule", "http://a\u200Cb.jp/", false, "", false, "error following redirect"},
        {"unreachable, as written", "http://127.0.0.1:1/a b", false, "", false,
         "error sending request for url (http://127.0.0.1:1/a%20b)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = "loc/" + std::to_string(++n) + "?q=1";
        stub.set("/api/v1/" + path, {302, "", "", c.location, true});
        const std::size_t before = stub.arrivals().size(), before_other = other.arrivals().size();
        const Reply r = api(R"("method":"GET","path":")" + path + "\"");
        if (!c.error.empty()) {
            EXPECT_EQ(r.body, R"({"error":"HTTP 失败 [)" + stub.base() + "/api/v1/" + path + "]: " + c.error + "\"}")
                << c.what;
            continue;
        }
        const auto arrived = c.at_other ? other.arrivals() : stub.arrivals();
        const std::size_t next = c.at_other ? before_other : before + 1;
        if (arrived.size() <= next) {
            ADD_FAILURE() << c.what << ": no second request; " << r.body;
            continue;
        }
        EXPECT_EQ(arrived[next].target, c.target) << c.what;
        EXPECT_EQ(arrived[next].header("authorization"), c.authorized ? std::optional<std::string>("Bearer tok-1") : std::nullopt)
            << c.what;
    }
}

// Methods meant to carry content say "Content-Length: 0" when they have
// none, on the first request and after a redirect that keeps the method.
// HEAD carries a body and its type like any other method.
TEST_F(Forwarding, ContentHeadersByMethodAndBody) {
    struct Case {
        std::string method, body;  // body "null": none
        int redirect;              // 0: sent directly
        std::optional<std::string> length, type;
        std::string sent;
    };
    // The back-end keeps connections open, so a client that waited for a
    // HEAD response's announced body would never finish.
    stub.set_keep_alive(true);
    const std::optional<std::string> none, json = json_type;
    const Case cases[] = {
        {"POST", "null", 0, "0", none, ""},
        {"PUT", "null", 0, "0", none, ""},
        {"PATCH", "null", 0, "0", none, ""},
        {"POST", "{}", 0, "2", json, "{}"},
        {"GET", "null", 0, none, none, ""},
        {"DELETE", "null", 0, none, none, ""},
        {"OPTIONS", "null", 0, none, none, ""},
        {"post", "null", 0, none, none, ""},
        {"HEAD", "null", 0, none, none, ""},
        {"HEAD", R"({"a":1})", 0, "7", json, R"({"a":1})"},
        {"head", R"({"a":1})", 0, "7", json, R"({"a":1})"},
        {"POST", "null", 307, "0", none, ""},
        {"PUT", "null", 308, "0", none, ""},
        {"PATCH", "null", 301, "0", none, ""},
        {"POST", "null", 302, none, none, ""},
        {"HEAD", R"({"a":1})", 307, "7", json, R"({"a":1})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string what = c.method + " " + c.body + " " + std::to_string(c.redirect);
        const std::string name = "echo/m" + std::to_string(++n), target = "/api/v1/" + name;
        const std::string path = c.redirect ? "to/" + std::to_string(c.redirect) + "?loc=" + target : name;
        const Reply r = api(R"("method":")" + c.method + R"(","path":")" + path + R"(","body":)" + c.body);
        EXPECT_EQ(r.status, 200) << what << ": " << r.body;
        const auto arrived = stub.arrivals();
        auto it = std::find_if(arrived.begin(), arrived.end(), [&](const Arrival& a) { return a.target == target; });
        ASSERT_NE(it, arrived.end()) << what;
        EXPECT_EQ(it->header("content-length"), c.length) << what;
        EXPECT_EQ(it->header("content-type"), c.type) << what;
        EXPECT_EQ(it->body, c.sent) << what;
    }
}

TEST_F(Forwarding, RefusesInvalidMethodsBeforeSending) {
    struct Case {
        std::string fields;
        std::string error;
    };
    const Case cases[] = {
        {R"("path":"echo")", "非法 HTTP method: "},
        {R"("method":"GET ","path":"echo")", "非法 HTTP method: GET "},
        {R"("method":"GE\"T","path":"echo")", "非法 HTTP method: GE\\\"T"},
    };
    for (const auto& c : cases) {
        const Reply r = api(c.fields);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}") << c.fields;
    }
}

TEST_F(Forwarding, HangingBackendDoesNotStopOtherRequests) {
    // More hung calls than there are runtime workers.
    std::vector<std::future<Reply>> hung;
    for (int i = 0; i < 24; ++i)
        hung.push_back(std::async(std::launch::async, [this] { return api(R"("method":"GET","path":"hang")"); }));
    for (int i = 0; i < 500 && stub.hanging() < 24; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stub.hanging(), 24);

    const Reply echo = api(R"("method":"GET","path":"echo")");
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(nghttp_request(harness->port(), {"POST", "/control", json_type, emit_body(token)}).body, R"({"ok":true})");
    for (auto& f : hung) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    // Ending the server closes the hung calls' connections, so the clients end.
    harness.reset();
    for (auto& f : hung) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
}

TEST(ForwardingBackendDown, GivesSendError) {
    // Port 1 on loopback: nothing listens there, so the connection is refused.
    const std::string base = "http://127.0.0.1:1/api/v1/";
    Harness harness({"--token", "t", "--api-base", "http://127.0.0.1:1"});
    ASSERT_TRUE(harness.wait_started());
    struct Case {
        std::string path, parsed;  // parsed: the path as the client serialises it
    };
    const Case cases[] = {
        {"x", "x"},
        {"x/用户?q=é", "x/%E7%94%A8%E6%88%B7?q=%C3%A9"},
    };
    for (const auto& c : cases) {
        const Reply r = curl_request(harness.port(), {"POST", "/control", json_type,
                                                      R"({"token":")" + harness.token() +
                                                          R"(","kind":"api","method":"GET","path":")" + c.path + "\"}"});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"HTTP 失败 [)" + base + c.path + "]: error sending request for url (" + base +
                              c.parsed + ")\"}");
    }
}

TEST(ForwardingBaseOfSlashes, GivesBuilderError) {
    Harness harness({"--token", "t", "--api-base", "///"});
    ASSERT_TRUE(harness.wait_started());
    const Reply r = curl_request(harness.port(), {"POST", "/control", json_type,
                                                  R"({"token":")" + harness.token() + R"(","kind":"api","method":"GET"})"});
    EXPECT_EQ(r.body, R"({"error":"HTTP 失败 [/api/v1/]: builder error"})");
}

}  // namespace
}  // namespace dovrin::test
