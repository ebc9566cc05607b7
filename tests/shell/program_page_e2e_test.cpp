// The program under Xvfb and openbox with a page of the tests' own as its
// console (the fixture site): where the window goes when the page leaves for
// a scheme it cannot show or comes back from a sign-in elsewhere, and what
// the page's listeners get for an event raised through the control server.
// The page tells what it heard by storing it as the session's access token.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "json/reader.h"
#include "loopback.h"
#include "process_support.h"

namespace {

using namespace dovrin::test;
namespace json = dovrin::json;

const std::string kStartPage = "dovrin://localhost/";

// What the page stored for one "fixture-echo": its count of echoes, its
// address, and the payload as the page's JSON.stringify wrote it.
struct Echo {
    long long count = 0;
    std::string href;
    std::string payload;
};

class ProgramWithPage : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_dir_.path;
        home_ = root_ / "home";
        fs::create_directories(home_);
        const auto number = start_xvfb(xvfb_, environment_with({}, {}), root_);
        ASSERT_TRUE(number.has_value()) << read_text(root_ / "xvfb.err");
        env_ = environment_with({{"DISPLAY", ":" + std::to_string(*number)}, {"HOME", home_.string()}},
                                {"WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                                 "DOVRIN_SESSION_RUNTIME_DIR", "GDK_BACKEND", "GDK_SCALE", "GDK_DPI_SCALE"});
        wm_.emplace(std::vector<std::string>{"openbox"}, env_, root_ / "openbox.out", root_ / "openbox.err");
        ASSERT_TRUE(wm_->started());
    }

    void start_program() {
        program_.emplace(std::vector<std::string>{DOVRIN_FIXTURE_PROGRAM}, env_, root_ / "program.out",
                         root_ / "program.err");
        ASSERT_TRUE(program_->started());
        const fs::path runtime = home_ / ".dovrin/runtime";
        ASSERT_TRUE(wait_until(30s, [&] { return fs::exists(runtime / "pontal-app.token"); }))
            << "no endpoint files; stderr: " << stderr_text();
        std::this_thread::sleep_for(200ms);  // the port file is written first, the token file after it
        port_ = std::stoi(read_text(runtime / "pontal-app.port"));
        token_ = read_text(runtime / "pontal-app.token");
    }

    std::optional<HttpReply> emit(const std::string& event, const std::string& args_json) {
        return post_json(port_, "/control",
                         R"({"token":")" + token_ + R"(","kind":"emit","target":")" + event + R"(","args":)" +
                             args_json + "}");
    }

    // The page's last echo, if it stored one.
    std::optional<Echo> last_echo() {
        auto session = json::parse(read_text(home_ / ".dovrin/runtime/dovrin-session.json"));
        if (!session || session->find("accessToken") == nullptr) return std::nullopt;
        const std::string text = session->find("accessToken")->as_string();
        auto report = json::parse(text);
        if (!report || report->find("echo") == nullptr) return std::nullopt;
        const auto at = text.find(R"(,"payload":)");
        if (at == std::string::npos) return std::nullopt;
        return Echo{static_cast<long long>(report->find("echo")->as_u64()), report->find("href")->as_string(),
                    text.substr(at + 11, text.size() - at - 12)};
    }

    // Sends "fixture-echo" with `args_json` until the page stores an echo
    // newer than the last one seen (a page still loading misses a few).
    std::optional<Echo> echo(const std::string& args_json, std::chrono::seconds limit = 20s) {
        const long long before = seen_;
        std::optional<Echo> got;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const auto reply = emit("fixture-echo", args_json);
            EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
            if (wait_until(700ms, [&] { return (got = last_echo()) && got->count > before; })) {
                seen_ = got->count;
                return got;
            }
        }
        return std::nullopt;
    }

    std::string stderr_text() { return read_text(root_ / "program.err"); }

    const TempDir temp_dir_{"dovrin-shell-page"};
    fs::path root_;
    fs::path home_;
    std::vector<std::string> env_;
    std::optional<Child> xvfb_;
    std::optional<Child> wm_;
    std::optional<Child> program_;
    int port_ = 0;
    std::string token_;
    long long seen_ = 0;

    void TearDown() override {
        program_.reset();
        std::this_thread::sleep_for(1s);  // the web processes leave shortly after
        wm_.reset();
        xvfb_.reset();
    }
};

// A navigation of the app's page to a scheme that the view cannot show (the
// version badge's link to the launcher) goes to the desktop's program for that
// scheme; the page stays, bridge and all. Without such a program one line on
// standard error says so.
TEST_F(ProgramWithPage, ASchemeTheViewCannotShowGoesToTheDesktopAndThePageStays) {
    const fs::path handed = root_ / "handed";
    const fs::path handler = root_ / "launcher-handler";
    write_text(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + handed.string() + "'\n");
    fs::permissions(handler, fs::perms::owner_all);
    write_text(home_ / ".local/share/applications/dovrin-launcher-e2e.desktop",
               "[Desktop Entry]\nType=Application\nName=launcher e2e\nExec=" + handler.string() +
                   " %u\nMimeType=x-scheme-handler/dovrin-launcher;\nNoDisplay=true\n");
    write_text(home_ / ".config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/dovrin-launcher=dovrin-launcher-e2e.desktop\n");
    start_program();
    auto first = echo("1");
    ASSERT_TRUE(first.has_value()) << "the page never answered; stderr: " << stderr_text();
    EXPECT_EQ(first->href, kStartPage);

    const std::string nowhere = "dovrin-nowhere://product/x";
    ASSERT_EQ(emit("fixture-navigate", "\"" + nowhere + "\"")->status, 200);
    EXPECT_TRUE(wait_until(10s, [&] {
        return stderr_text().find("dovrin-pontal-console: cannot hand " + nowhere + " to the desktop: ") !=
               std::string::npos;
    })) << stderr_text();

    const std::string upgrade = "dovrin-launcher://product/pontal?action=upgrade";
    ASSERT_EQ(emit("fixture-navigate", "\"" + upgrade + "\"")->status, 200);
    EXPECT_TRUE(wait_until(10s, [&] { return read_text(handed) == upgrade + "\n"; })) << read_text(handed);

    const auto after = echo("2");
    ASSERT_TRUE(after.has_value()) << "the page is gone; stderr: " << stderr_text();
    EXPECT_EQ(after->href, kStartPage);
    EXPECT_EQ(after->payload, "2");
    EXPECT_EQ(read_text(handed), upgrade + "\n");
}

// The page leaves for a sign-in on the back-end, which sends the window back
// to the app origin with a redirect: the window lands on that page of the
// app, and the page there has the bridge.
TEST_F(ProgramWithPage, ASignInSentBackByARedirectLandsOnTheAppWithItsBridge) {
    StubServer backend([](const std::string& target) -> std::string {
        if (target.starts_with("/api/v1/auth/sso/feishu/authorize?returnTo=dovrin%3A%2F%2Flocalhost&")) {
            return "HTTP/1.1 302 Found\r\nLocation: dovrin://localhost/dashboard\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n";
        }
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    start_program();
    ASSERT_TRUE(echo("1").has_value()) << "the page never answered; stderr: " << stderr_text();

    ASSERT_EQ(emit("fixture-navigate", "\"" + backend.base() +
                                           "/api/v1/auth/sso/feishu/authorize?returnTo=dovrin%3A%2F%2Flocalhost&slug=acme\"")
                  ->status,
              200);
    ASSERT_TRUE(wait_until(10s, [&] { return !backend.targets().empty(); })) << "the page did not leave";
    // The start page may still hear an echo or two before it goes.
    std::optional<Echo> back;
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end && (!back || back->href == kStartPage)) back = echo("\"home again\"");
    ASSERT_TRUE(back.has_value()) << "no page with a bridge after the sign-in; stderr: " << stderr_text();
    EXPECT_EQ(back->href, "dovrin://localhost/dashboard");
    EXPECT_EQ(back->payload, "\"home again\"");
    EXPECT_EQ(backend.targets().size(), 1u);
}

// Each payload reaches the page's listener as exactly the JSON value that the
// control request carried: members named like the parts of a script object,
// an empty key, characters that end lines in older script engines. A string
// with half a surrogate pair is no JSON value the program takes.
TEST_F(ProgramWithPage, EventPayloadsArriveAsTheirJsonValue) {
    start_program();
    ASSERT_TRUE(echo("0").has_value()) << "the page never answered; stderr: " << stderr_text();
    const struct {
        const char* sent;
        const char* heard;  // JSON.stringify of what the listener got
    } cases[] = {
        {R"({"__proto__":{"polluted":true},"a":1})", R"({"__proto__":{"polluted":true},"a":1})"},
        {R"({"a":[{"__proto__":[]}]})", R"({"a":[{"__proto__":[]}]})"},
        {R"({"constructor":{"prototype":{"x":1}}})", R"({"constructor":{"prototype":{"x":1}}})"},
        {R"({"":"","b":{"":0}})", R"({"":"","b":{"":0}})"},
        {R"("a\u2028b\u2029c")", "\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        const auto heard = echo(c.sent);
        ASSERT_TRUE(heard.has_value()) << c.sent;
        EXPECT_EQ(heard->payload, c.heard) << c.sent;
    }
    const auto lone = emit("fixture-echo", R"("\ud800")");
    ASSERT_TRUE(lone.has_value());
    EXPECT_EQ(lone->status, 400) << lone->body;
}

}  // namespace
