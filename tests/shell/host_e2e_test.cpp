// The web-view host itself under Xvfb, in this process, with the fixture site
// as its app origin: a failing setup hook, calls and events between the page
// and native code, and a page of another origin trying to call in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "json/reader.h"
#include "json/writer.h"
#include "process_support.h"

// Under LeakSanitizer: fontconfig, D-Bus, GLib and JavaScriptCore keep
// allocations for the life of the process, which it reports at exit. Their
// stacks stop inside those libraries (no frame pointers there), so a leak
// through g_malloc cannot be told apart from theirs; our own new and malloc
// are still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n";
}

namespace {

using namespace dovrin::test;
using dovrin::host::App;
using dovrin::host::AppHandle;
using dovrin::host::InvokeOutcome;
using dovrin::host::InvokeRequest;
namespace json = dovrin::json;

// One X server for the whole test process: GTK opens its display once.
// Members go in reverse order: the server before its folder.
struct TestDisplay {
    std::optional<TempDir> dir;
    std::optional<Child> xvfb;
};

void ensure_display() {
    static TestDisplay display;
    static bool started = [] {
        const fs::path dir = display.dir.emplace("dovrin-host-e2e").path;
        const auto number = start_xvfb(display.xvfb, environment_with({}, {}), dir);
        if (!number) return false;
        setenv("DISPLAY", (":" + std::to_string(*number)).c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("HOME", dir.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
        return true;
    }();
    ASSERT_TRUE(started);
}

// Ends App::run from any thread.
void quit_loop() {
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

dovrin::host::AppConfig shown_config() { return dovrin::host::compiled_config(); }

std::string payload_text(const InvokeRequest& r) {
    const auto* text = std::get_if<std::string>(&r.payload);
    return text != nullptr ? *text : "<bytes>";
}

// Gives up on a test whose page never answers.
void quit_after(std::chrono::seconds limit, std::atomic<bool>& timed_out) {
    g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer flag) -> gboolean {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &timed_out);
}

TEST(HostOnXvfb, SetupErrorIsFatalWith101) {
    ensure_display();
    App app(shown_config());
    bool setup_ran = false;
    app.setup([&](AppHandle& handle) -> std::expected<void, std::string> {
        setup_ran = true;
        EXPECT_TRUE(handle.get_window("main").has_value());
        return std::unexpected("no monitor to fit into");
    });
    testing::internal::CaptureStderr();
    const int code = app.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(setup_ran);
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err, "dovrin-pontal-console: failed to set up the application: no monitor to fit into\n");
    // The window was created hidden and stays so.
    int windows = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
        if (title == nullptr || std::string(title) != "Dovrin Brisel 控制台") continue;
        ++windows;
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(l->data)));
    }
    g_list_free(toplevels);
    EXPECT_EQ(windows, 1);
}

TEST(HostOnXvfb, PageAndNativeCodeTalkBothWays) {
    ensure_display();
    App app(shown_config());
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;  // name, payload
    std::atomic<bool> bad_name_refused{false};
    std::atomic<bool> timed_out{false};
    std::thread emitter;
    int events_seen = 0;
    app.event_name_check([](std::string_view name) { return name.find(' ') == std::string_view::npos; });
    app.invoke_handler([&](const InvokeRequest& r, const AppHandle& handle) -> std::optional<InvokeOutcome> {
        {
            std::lock_guard lock(mutex);
            calls.emplace_back(r.name, payload_text(r));
        }
        if (r.name == "fixture_ready") {
            // Events come from another thread, as the watcher and the server send them.
            emitter = std::thread([handle, &bad_name_refused] {
                bad_name_refused = !handle.emit("bad name", json::Value(nullptr));
                handle.emit("dovrin-session-changed", json::Value(nullptr));
                handle.emit("dovrin-identity-changed", std::string("\"u-1:org \\\"9\\\"\""));
                handle.emit("dovrin-unheard", json::Value(true));
            });
            return InvokeOutcome("null");
        }
        if (r.name == "fixture_event_seen") {
            if (++events_seen == 2) quit_loop();
            return InvokeOutcome("null");
        }
        return std::nullopt;
    });
    app.setup([&](AppHandle& handle) -> std::expected<void, std::string> {
        quit_after(30s, timed_out);
        return handle.get_window("main")->show();
    });
    EXPECT_EQ(app.run(), 0);
    if (emitter.joinable()) emitter.join();
    EXPECT_FALSE(timed_out) << "the page did not report back";
    EXPECT_TRUE(bad_name_refused);

    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"fixture_ready", R"({"version":"0.1.1","unknown":"Command get_velmora_status not found"})"},
        {"fixture_event_seen", R"({"event":"dovrin-session-changed","payload":null})"},
        {"fixture_event_seen", R"({"event":"dovrin-identity-changed","payload":"u-1:org \"9\""})"},
    };
    // The page's own calls to unknown names pass through the table first.
    std::erase_if(calls, [](const auto& c) { return c.first == "get_velmora_status"; });
    EXPECT_EQ(calls, expected);
}

// A loopback server for the page of another origin, and what that page reports.
class ForeignSite {
public:
    ForeignSite() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~ForeignSite() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string report() {
        std::lock_guard lock(mutex_);
        return report_;
    }

private:
    void serve() {
        // Bounded: the page, its report and whatever the view asks for besides.
        for (int served = 0; served < 16; ++served) {
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string path = request.substr(4, request.find(' ', 4) - 4);
            std::string body;
            std::string type = "text/plain";
            if (path == "/foreign") {
                type = "text/html";
                body = R"(<!doctype html><script>
const r = { bridge: '__DOVRIN_IPC__' in window };
const h = window.webkit && window.webkit.messageHandlers;
const ch = h ? h.dovrinIpc : undefined;
(ch ? ch.postMessage({ key: '', cmd: 'fixture_event_seen', args: '{}' }).then(() => 'answered', (e) => 'refused: ' + e.message)
    : Promise.resolve('no channel')).then((call) => {
  r.call = call;
  fetch('/report?' + encodeURIComponent(JSON.stringify(r)));
});
</script>)";
            } else if (path.starts_with("/report?")) {
                std::lock_guard lock(mutex_);
                report_ = g_uri_unescape_string(path.substr(8).c_str(), nullptr);
                quit_loop();
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                      "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body;
            send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string report_;
};

TEST(HostOnXvfb, OtherOriginsGetNoBridgeAndNoCommand) {
    ensure_display();
    ForeignSite site;
    App app(shown_config());
    std::vector<std::string> calls_after_leaving;
    bool left = false;
    std::atomic<bool> timed_out{false};
    app.invoke_handler([&](const InvokeRequest& r, const AppHandle& handle) -> std::optional<InvokeOutcome> {
        if (left) calls_after_leaving.push_back(r.name);
        if (r.name == "fixture_ready" && !left) {
            left = true;
            handle.emit("fixture-navigate", "\"http://127.0.0.1:" + std::to_string(site.port()) + "/foreign\"");
        }
        return InvokeOutcome("null");
    });
    app.setup([&](AppHandle& handle) -> std::expected<void, std::string> {
        quit_after(30s, timed_out);
        return handle.get_window("main")->show();
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_FALSE(timed_out) << "the foreign page did not report";
    EXPECT_EQ(site.report(), R"({"bridge":false,"call":"refused: IPC call refused: not from the app origin"})");
    EXPECT_TRUE(calls_after_leaving.empty());
}

}  // namespace
