// The control server on Windows (under Wine): the harness as a child process,
// in-process clients on loopback (HTTP/1.1 on a plain socket, HTTP/2 with
// prior knowledge through nghttp2) and a scripted back-end for forwarding.
#include "control/control_cases.h"
#include "support/backend.h"
#include "json/json.h"
#include "platform/error.h"
#include "platform/system.h"
#include "session/test_env.h"
#include "support/temp_dir.h"
#include "text/ascii.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using dovrin::test::Arrival;
using dovrin::test::Backend;
using dovrin::test::response;

std::wstring quoted_arg(const std::wstring& arg) {
    std::wstring out = L"\"";
    for (wchar_t c : arg) {
        if (c == L'"') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

fs::path endpoint_dir() { return *dovrin::platform::profile_dir() / ".dovrin" / "runtime"; }

// dovrin-control-serve.exe as a child process; its standard output and error
// go to files that the test reads. Ended when the test is done with it. It
// runs without a console: a console host made for it would hold those files
// open, and keep the test's own output open, long after the child is gone.
class Harness {
public:
    explicit Harness(std::vector<std::string> args = {}) {
        const fs::path& dir = tmp_.path;
        std::wstring command = quoted_arg(fs::path(DOVRIN_CONTROL_SERVE).wstring());
        for (const auto& a : args) command += L" " + quoted_arg(fs::path(std::u8string(a.begin(), a.end())).wstring());
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        HANDLE out = ::CreateFileW((dir / "out").c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        HANDLE err = ::CreateFileW((dir / "err").c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION info{};
        started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr,
                                    &startup, &info);
        ::CloseHandle(out);
        ::CloseHandle(err);
        if (started_) {
            process_ = info.hProcess;
            ::CloseHandle(info.hThread);
        }
    }
    ~Harness() {
        if (process_) {
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, 10000);
            ::CloseHandle(process_);
        }
    }

    // Waits for the first line on standard output or standard error.
    bool wait_started() {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            if (out().find('\n') != std::string::npos || err().find('\n') != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::vector<std::string> wait_out_lines(std::size_t n) {
        std::vector<std::string> lines;
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            lines.clear();
            std::istringstream in(out());
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= n) break;
            std::this_thread::sleep_for(20ms);
        }
        return lines;
    }
    bool running() const { return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    bool started() const { return started_; }
    std::string out() const { return dovrin::test::read_text(tmp_.path / "out"); }
    std::string err() const { return dovrin::test::read_text(tmp_.path / "err"); }
    int port() const { return std::stoi(dovrin::test::read_text(endpoint_dir() / "pontal-app.port")); }
    std::string token() const { return dovrin::test::read_text(endpoint_dir() / "pontal-app.token"); }

private:
    dovrin::test::TempDir tmp_{"dovrin-control"};
    bool started_ = false;
    HANDLE process_ = nullptr;
};

struct Request {
    std::string method = "POST";
    std::string target = "/control";
    std::optional<std::string> content_type = "application/json";
    std::optional<std::string> body;
};

struct Reply {
    int status = 0;
    std::optional<std::string> content_type, allow;
    std::string body;
    bool operator==(const Reply&) const = default;
};

void PrintTo(const Reply& r, std::ostream* os) {
    *os << r.status << " [" << r.content_type.value_or("-") << "] [" << r.allow.value_or("-") << "] " << r.body;
}

tcp::socket connect_to(asio::io_context& io, int port) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<asio::ip::port_type>(port)});
    return s;
}

// HTTP/1.1: one request on its own connection, read until the server has
// sent the whole answer (its Content-Length) or closed.
Reply h1_request(int port, const Request& r) {
    asio::io_context io;
    auto s = connect_to(io, port);
    std::string out = r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (r.content_type) out += "Content-Type: " + *r.content_type + "\r\n";
    if (r.body) out += "Content-Length: " + std::to_string(r.body->size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (r.body) out += *r.body;
    asio::write(s, asio::buffer(out));
    std::string in;
    boost::system::error_code ec;
    char buf[65536];
    while (!ec) {
        const auto n = s.read_some(asio::buffer(buf), ec);
        in.append(buf, n);
    }
    Reply reply;
    const auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return reply;
    std::istringstream head(in.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    reply.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = dovrin::text::ascii_lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-type") reply.content_type = value;
        if (name == "allow") reply.allow = value;
    }
    reply.body = in.substr(head_end + 4);
    return reply;
}

// HTTP/2 with prior knowledge: one stream on its own connection.
Reply h2_request(int port, const Request& r) {
    struct State {
        Reply reply;
        std::string body;
        std::size_t sent = 0;
        bool closed = false;
    } st;
    if (r.body) st.body = *r.body;

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen, const uint8_t* value,
                      size_t valuelen, uint8_t, void* user) -> int {
            auto& s = *static_cast<State*>(user);
            const std::string n(reinterpret_cast<const char*>(name), namelen);
            const std::string v(reinterpret_cast<const char*>(value), valuelen);
            if (n == ":status") s.reply.status = std::stoi(v);
            if (n == "content-type") s.reply.content_type = v;
            if (n == "allow") s.reply.allow = v;
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) -> int {
            static_cast<State*>(user)->reply.body.append(reinterpret_cast<const char*>(data), len);
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t, uint32_t, void* user) -> int {
            static_cast<State*>(user)->closed = true;
            return 0;
        });
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, &st);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

    const std::string authority = "127.0.0.1:" + std::to_string(port);
    auto nv = [](const std::string& n, const std::string& v) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE};
    };
    const std::string m = ":method", sc = ":scheme", http = "http", a = ":authority", p = ":path", ct = "content-type";
    std::vector<nghttp2_nv> headers = {nv(m, r.method), nv(sc, http), nv(a, authority), nv(p, r.target)};
    if (r.content_type) headers.push_back(nv(ct, *r.content_type));
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source*, void* user) -> ssize_t {
        auto& s = *static_cast<State*>(user);
        const std::size_t n = std::min(length, s.body.size() - s.sent);
        std::memcpy(buf, s.body.data() + s.sent, n);
        s.sent += n;
        if (s.sent == s.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    };
    nghttp2_submit_request(session, nullptr, headers.data(), headers.size(), r.body ? &provider : nullptr, nullptr);

    asio::io_context io;
    auto s = connect_to(io, port);
    boost::system::error_code ec;
    while (!st.closed && !ec) {
        for (;;) {
            const uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session, &data);
            if (n <= 0) break;
            asio::write(s, asio::buffer(data, static_cast<std::size_t>(n)), ec);
        }
        if (st.closed || ec) break;
        uint8_t buf[65536];
        const auto n = s.read_some(asio::buffer(buf), ec);
        if (n > 0 && nghttp2_session_mem_recv(session, buf, n) < 0) break;
    }
    nghttp2_session_del(session);
    return st.reply;
}

const std::string json_type = "application/json";

Reply json_reply(int status, const std::string& body) { return Reply{status, json_type, std::nullopt, body}; }

TEST(ControlServer, AnnouncesItselfWritesEndpointFilesAndAnswersBothProtocolsAlike) {
    Harness harness;
    ASSERT_TRUE(harness.started());
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const std::string port_text = dovrin::test::read_text(endpoint_dir() / "pontal-app.port");
    // One line, ended by a line feed alone.
    EXPECT_EQ(harness.out(), "[daemon] pontal control server on 127.0.0.1:" + port_text + "\n");
    EXPECT_EQ(harness.err(), "");
    EXPECT_TRUE(std::regex_match(port_text, std::regex("[1-9][0-9]{0,4}"))) << port_text;
    const std::string token = harness.token();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    EXPECT_EQ(dovrin::test::mode_bits(endpoint_dir() / "pontal-app.token"), std::nullopt);

    const int port = harness.port();
    for (const auto& c : dovrin::test::control_cases(token)) {
        const Request request{c.method, c.target, c.content_type, c.body};
        Reply expected{static_cast<int>(c.expected.status), std::nullopt, std::nullopt, c.expected.body};
        if (!c.expected.content_type.empty()) expected.content_type = c.expected.content_type;
        if (!c.expected.allow.empty()) expected.allow = c.expected.allow;
        EXPECT_EQ(h1_request(port, request), expected) << c.what << " (HTTP/1.1)";
        EXPECT_EQ(h2_request(port, request), expected) << c.what << " (HTTP/2)";
    }
}

TEST(ControlServer, WhitelistedRequestsRaiseEvents) {
    Harness harness;
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const std::string token = harness.token();
    const int port = harness.port();
    EXPECT_EQ(h1_request(port, {"POST", "/control", json_type,
                                R"({"token":")" + token + R"(","kind":"emit","target":"面板:x","args":{"b":1,"a":[2]}})"})
                  .status,
              200);
    EXPECT_EQ(h2_request(port, {"POST", "/control", json_type,
                                R"({"token":")" + token + R"(","kind":"invoke","target":"switch_panel","args":"p"})"})
                  .status,
              200);
    const auto lines = harness.wait_out_lines(3);
    ASSERT_EQ(lines.size(), 3u) << harness.out();
    EXPECT_EQ(lines[1], R"({"event":"面板:x","payload":{"a":[2],"b":1}})");
    EXPECT_EQ(lines[2], R"({"event":"app:switch-panel","payload":"p"})");
}

TEST(ControlServer, EndpointFolderInTheWayFailsTheStartWithTheLine) {
    const fs::path home = endpoint_dir().parent_path();
    dovrin::test::remove_tree(home);
    fs::create_directories(home);
    { std::ofstream(endpoint_dir()) << "not a folder"; }
    Harness harness;
    ASSERT_TRUE(harness.wait_started());
    EXPECT_EQ(harness.err(), "[daemon] pontal control server 启动失败: 写 endpoint 失败: " +
                                 dovrin::test::os_text(dovrin::test::Failure::FileInTheWay) + "\n");
    EXPECT_EQ(harness.out(), "");
    EXPECT_TRUE(harness.running());
    dovrin::test::remove_tree(home);
}

// Clients that reset their connection before the server accepts it (Wine
// ends such an accept with error 59, Windows with 64 or 10054) cost the next
// request nothing; a pause for each would hold it a second per reset.
TEST(ControlServer, ConnectionsResetBeforeTheAcceptDelayNothing) {
    Harness harness;
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const int port = harness.port();
    asio::io_context io;
    // Connected all at once, so that most of them wait in the backlog when
    // they are reset.
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(connect_to(io, port));
    for (auto& s : clients) {
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h1_request(port, Request{.method = "GET", .target = "/", .content_type = std::nullopt, .body = std::nullopt}).status,
              404);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The control token's random bytes: from SystemFunction036 when the
// system-preferred generator fails; with neither, the start task stops with
// its fatal line and the program goes on (it used to abort).
TEST(ControlServer, RandomSourcesFailing) {
    {
        Harness fallback({"--fail-random-sources", "1"});
        ASSERT_TRUE(fallback.wait_started()) << fallback.err();
        EXPECT_EQ(fallback.out(), "[daemon] pontal control server on 127.0.0.1:" + std::to_string(fallback.port()) + "\n");
        EXPECT_TRUE(std::regex_match(fallback.token(), std::regex("[0-9a-f]{64}"))) << fallback.token();
    }
    Harness none({"--fail-random-sources", "2"});
    ASSERT_TRUE(none.wait_started());
    EXPECT_TRUE(std::regex_match(none.err(), std::regex(R"(\[runtime\] task stopped: Error: .+ \(os error \d+\)\n)")))
        << none.err();
    EXPECT_EQ(none.out(), "");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(none.running());
}

TEST(ControlServer, EndpointFilesHeldOpenByAReaderAreRewritten) {
    std::string first_token;
    {
        Harness first;
        ASSERT_TRUE(first.wait_started()) << first.err();
        first_token = first.token();
    }
    // A local program that keeps both files open (sharing them, as readers
    // on Windows must) does not stop the next start from rewriting them.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE port_file = ::CreateFileW((endpoint_dir() / "pontal-app.port").c_str(), GENERIC_READ, share, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    HANDLE token_file = ::CreateFileW((endpoint_dir() / "pontal-app.token").c_str(), GENERIC_READ, share, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port_file, INVALID_HANDLE_VALUE);
    ASSERT_NE(token_file, INVALID_HANDLE_VALUE);
    Harness second;
    ASSERT_TRUE(second.wait_started());
    EXPECT_EQ(second.err(), "");
    EXPECT_EQ(second.out(), "[daemon] pontal control server on 127.0.0.1:" + std::to_string(second.port()) + "\n");
    EXPECT_NE(second.token(), first_token);
    EXPECT_EQ(second.token().size(), 64u);
    ::CloseHandle(port_file);
    ::CloseHandle(token_file);
}

// Forwarded calls through the harness, signed in to a scripted back-end.
class Forwarding : public ::testing::Test {
protected:
    Forwarding()
        : backend([](const Arrival& a) -> std::optional<std::string> {
              if (a.target.starts_with("/api/v1/hang")) return std::nullopt;
              if (a.target == "/api/v1/start") return response(307, "Temporary Redirect", "", "", "Location: latin\r\n");
              if (a.target == "/api/v1/latin")
                  return response(200, "OK", "text/plain; charset=iso-8859-1", "caf\xE9 \x80");
              return response(200, "OK", "application/json", R"({"b":1,"a":2})");
          }),
          harness({"--token", "tok-1", "--api-base", backend.base() + "/"}) {}
    void SetUp() override {
        ASSERT_TRUE(harness.wait_started()) << harness.err();
        port = harness.port();
        token = harness.token();
    }
    std::string api(const std::string& method, const std::string& path, const std::string& body_json = "null") {
        return R"({"token":")" + token + R"(","kind":"api","method":")" + method + R"(","path":")" + path +
               R"(","body":)" + body_json + "}";
    }
    Backend backend;
    Harness harness;
    int port = 0;
    std::string token;
};

TEST_F(Forwarding, RedirectAndLegacyCharsetOnBothProtocols) {
    EXPECT_EQ(h1_request(port, {"POST", "/control", json_type, api("POST", "/start", R"({"z":1,"y":2})")}),
              json_reply(200, R"({"raw":"café €"})"));
    EXPECT_EQ(h2_request(port, {"POST", "/control", json_type, api("GET", "x")}), json_reply(200, R"({"a":2,"b":1})"));
    const auto arrivals = backend.arrivals();
    ASSERT_EQ(arrivals.size(), 3u);
    // 307 keeps the method and the body.
    for (int i : {0, 1}) {
        EXPECT_EQ(arrivals[i].method, "POST");
        EXPECT_EQ(arrivals[i].body, R"({"y":2,"z":1})");
        EXPECT_EQ(arrivals[i].headers.at("authorization"), "Bearer tok-1");
    }
    EXPECT_EQ(arrivals[1].target, "/api/v1/latin");
    EXPECT_EQ(arrivals[2].target, "/api/v1/x");
}

TEST_F(Forwarding, HungBackendDelaysNoOtherCall) {
    auto hung = std::async(std::launch::async, [&] { return h1_request(port, {"POST", "/control", json_type, api("GET", "hang")}); });
    for (int i = 0; i < 100 && backend.waiting() < 1; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(backend.waiting(), 1);
    auto quick = std::async(std::launch::async, [&] { return h2_request(port, {"POST", "/control", json_type, api("GET", "q")}); });
    ASSERT_EQ(quick.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(quick.get(), json_reply(200, R"({"a":2,"b":1})"));
    EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
    // The back-end goes away: the held call is answered with the send error.
    backend.stop();
    ASSERT_EQ(hung.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(hung.get().status, 400);
}

}  // namespace
