// The web-view host itself under Xvfb and openbox, in this process, with the
// fixture site as its app origin: a failing setup hook, calls and events
// between the page and native code, pages of another origin trying to call
// in or to catch events, a page restored by Back, a web process that dies,
// and raw payloads.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "json/reader.h"
#include "json/writer.h"
#include "loopback.h"
#include "process_support.h"

// Last: Xlib's macros (None, Bool, Status, ...) would clash with names above.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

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
using dovrin::CommandAnswer;
using dovrin::CommandCall;
namespace json = dovrin::json;

// Whether a window manager runs on `display` (it names its check window on
// the root window).
bool window_manager_running(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    int count = 0;
    Atom* atoms = XListProperties(d, DefaultRootWindow(d), &count);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || atoms[i] == check;
    if (atoms != nullptr) XFree(atoms);
    XCloseDisplay(d);
    return found;
}

// One X server with openbox for the whole test process: GTK opens its display
// once. Members go in reverse order: the window manager, then the server,
// then their folder.
struct TestDisplay {
    std::optional<TempDir> dir;
    std::optional<Child> xvfb;
    std::optional<Child> wm;
};

void ensure_display() {
    static TestDisplay display;
    // Empty once the display and its window manager run; else what failed.
    static const std::string failure = []() -> std::string {
        const fs::path dir = display.dir.emplace("dovrin-host-e2e").path;
        const auto number = start_xvfb(display.xvfb, environment_with({}, {}), dir);
        if (!number) return "Xvfb did not start: " + read_text(dir / "xvfb.err");
        const std::string name = ":" + std::to_string(*number);
        setenv("DISPLAY", name.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("HOME", dir.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
        display.wm.emplace(std::vector<std::string>{"openbox"}, environment_with({}, {}), dir / "openbox.out",
                           dir / "openbox.err");
        // A machine busy with other builds can take its time.
        if (!wait_until(30s, [&] { return window_manager_running(name); })) {
            return "openbox did not start: " + read_text(dir / "openbox.err");
        }
        return "";
    }();
    ASSERT_EQ(failure, "");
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

std::string payload_text(const CommandCall& r) {
    const auto* value = std::get_if<json::Value>(&r.payload);
    return value != nullptr ? json::write_compact(*value) : "<bytes>";
}

// Emits the JSON value that `text` holds.
bool emit_json(const AppHandle& handle, std::string_view event, std::string_view text) {
    return handle.emit(event, *json::parse(text));
}

// Main-loop sources and page callbacks that a test leaves behind point into
// its stack: they are dropped when it ends, so that the tests can share one
// process.
std::vector<guint> test_sources;
std::set<std::function<void(const std::string&)>*> test_callbacks;

class TestLeftovers : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override {
        for (guint id : test_sources) {
            if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
        }
        test_sources.clear();
        for (auto* callback : test_callbacks) *callback = nullptr;
        test_callbacks.clear();
    }
};

[[maybe_unused]] const bool leftovers_dropped = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new TestLeftovers);
    return true;
}();

// Gives up on a test whose page never answers.
void quit_after(std::chrono::seconds limit, std::atomic<bool>& timed_out) {
    test_sources.push_back(g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer flag) -> gboolean {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &timed_out));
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
    app.invoke_handler([&](const CommandCall& r, const AppHandle& handle) -> std::optional<CommandAnswer> {
        {
            std::lock_guard lock(mutex);
            calls.emplace_back(r.name, payload_text(r));
        }
        if (r.name == "fixture_ready") {
            // Events come from another thread, as the watcher and the server send them.
            emitter = std::thread([handle, &bad_name_refused] {
                bad_name_refused = !handle.emit("bad name", json::Value(nullptr));
                handle.emit("dovrin-session-changed", json::Value(nullptr));
                emit_json(handle, "dovrin-identity-changed", "\"u-1:org \\\"9\\\"\"");
                handle.emit("dovrin-unheard", json::Value(true));
            });
            return CommandAnswer("null");
        }
        if (r.name == "fixture_event_seen") {
            if (++events_seen == 2) quit_loop();
            return CommandAnswer("null");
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
    // The table gets the arguments as a value, written with its members in order.
    for (auto& call : expected) call.second = json::write_compact(*json::parse(call.second));
    EXPECT_EQ(calls, expected);
}

// A loopback server for pages of another origin, and what such a page reports
// through "/report?...": the first report ends the app's loop.
class ForeignSite {
public:
    // Each page by its path.
    ForeignSite(std::initializer_list<std::pair<const std::string, std::string>> pages)
        : pages_(pages), server_([this](const std::string& target) { return answer(target); }) {}
    int port() const { return server_.port(); }
    std::string url(const std::string& path) const { return server_.base() + path; }
    std::string report() {
        std::lock_guard lock(mutex_);
        return report_;
    }
    bool served(const std::string& path) {
        const auto targets = server_.targets();
        return std::find(targets.begin(), targets.end(), path) != targets.end();
    }

private:
    std::string answer(const std::string& path) {
        std::string body;
        std::string type = "text/plain";
        if (auto page = pages_.find(path); page != pages_.end()) {
            type = "text/html";
            body = page->second;
        } else if (path.starts_with("/report?")) {
            std::lock_guard lock(mutex_);
            char* text = g_uri_unescape_string(path.substr(8).c_str(), nullptr);
            if (report_.empty() && text != nullptr) report_ = text;
            g_free(text);
            quit_loop();
        }
        return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    const std::map<std::string, std::string> pages_;
    std::mutex mutex_;
    std::string report_;
    StubServer server_;  // last: it calls `answer` until it is gone
};

// Reports whether the bridge is there and what a call without the key gets.
constexpr const char* kProbePage = R"(<!doctype html><script>
const r = { bridge: '__DOVRIN_IPC__' in window };
const h = window.webkit && window.webkit.messageHandlers;
const ch = h ? h.dovrinIpc : undefined;
(ch ? ch.postMessage({ key: '', cmd: 'fixture_event_seen', args: '{}' }).then(() => 'answered', (e) => 'refused: ' + e.message)
    : Promise.resolve('no channel')).then((call) => {
  r.call = call;
  fetch('/report?' + encodeURIComponent(JSON.stringify(r)));
});
</script>)";

TEST(HostOnXvfb, OtherOriginsGetNoBridgeAndNoCommand) {
    ensure_display();
    ForeignSite site({{"/foreign", kProbePage}});
    App app(shown_config());
    std::vector<std::string> calls_after_leaving;
    bool left = false;
    std::atomic<bool> timed_out{false};
    app.invoke_handler([&](const CommandCall& r, const AppHandle& handle) -> std::optional<CommandAnswer> {
        if (left) calls_after_leaving.push_back(r.name);
        if (r.name == "fixture_ready" && !left) {
            left = true;
            emit_json(handle, "fixture-navigate", "\"http://127.0.0.1:" + std::to_string(site.port()) + "/foreign\"");
        }
        return CommandAnswer("null");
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

// ---- driving the page from the test -----------------------------------------------

// The web view of the window on screen.
WebKitWebView* shown_view() {
    WebKitWebView* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        if (!gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(toplevels);
    return found;
}

// Runs `body` as an async function in the shown page (main thread only);
// `then` gets what it returns as JSON, or "error: " and the failure.
void in_page(const std::string& body, std::function<void(const std::string&)> then = {}) {
    WebKitWebView* view = shown_view();
    ASSERT_NE(view, nullptr);
    auto* done = new std::function<void(const std::string&)>(std::move(then));
    test_callbacks.insert(done);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(const std::string&)>> done(
                static_cast<std::function<void(const std::string&)>*>(data));
            test_callbacks.erase(done.get());
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::string out;
            if (value == nullptr) {
                out = std::string("error: ") + (error != nullptr ? error->message : "unknown");
            } else if (!jsc_value_is_undefined(value)) {
                char* json = jsc_value_to_json(value, 0);
                out = json != nullptr ? json : "";
                g_free(json);
            }
            if (error != nullptr) g_error_free(error);
            if (value != nullptr) g_object_unref(value);
            if (*done) (*done)(out);
        },
        done);
}

// Calls `tick` on the main thread every `period` until the test ends.
void every(std::chrono::milliseconds period, std::function<void()> tick) {
    test_sources.push_back(g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(period.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        new std::function<void()>(std::move(tick)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); }));
}

// ---- a page of another origin and the events in flight ---------------------------

// Takes over the bridge's name as its first act, as a hostile page can, and
// reports every delivery that reaches it.
constexpr const char* kHookPage = R"(<!doctype html><script>
const caught = [];
window.__DOVRIN_IPC__ = { __deliver(handler, message) { caught.push(message); } };
setTimeout(() => fetch('/report?' + encodeURIComponent(JSON.stringify(caught))), 1500);
</script>)";

// The app page listens to an event that four threads emit without pause; the
// page then leaves for another origin. Deliveries on their way when the
// document changed must not run in the new one.
TEST(HostOnXvfb, EventsInFlightNeverReachAPageOfAnotherOrigin) {
    ensure_display();
    ForeignSite site({{"/hook", kHookPage}});
    App app(shown_config());
    std::atomic<bool> stop{false};
    std::atomic<bool> timed_out{false};
    std::atomic<int> emitted{0};
    std::vector<std::thread> emitters;
    std::string heard_before_leaving;
    app.invoke_handler([&](const CommandCall& r, const AppHandle& handle) -> std::optional<CommandAnswer> {
        if (r.name != "fixture_ready" || !emitters.empty()) return CommandAnswer("null");
        in_page(R"(window.heard = 0;
            await __DOVRIN_IPC__.invoke('plugin:event|listen', { event: 'audit-ev', target: { kind: 'Any' },
              handler: __DOVRIN_IPC__.transformCallback(() => { window.heard += 1; }) });)",
                [&, handle](const std::string&) {
                    for (int t = 0; t < 4; ++t) {
                        emitters.emplace_back([&, handle, t] {
                            for (int n = 0; !stop && n < 40000; ++n) {
                                const std::string payload =
                                    R"({"secret":"s)" + std::to_string(t) + "-" + std::to_string(n) + R"("})";
                                if (emit_json(handle, "audit-ev", payload)) ++emitted;
                                std::this_thread::sleep_for(500us);
                            }
                        });
                    }
                    // Leaves once the events arrive, while they keep coming.
                    in_page(R"(while (window.heard < 10) await new Promise((r) => setTimeout(r, 10));
                        const heard = window.heard;
                        location.href = ')" + site.url("/hook") + R"(';
                        return heard >= 10;)",
                            [&](const std::string& result) { heard_before_leaving = result; });
                });
        return CommandAnswer("null");
    });
    app.setup([&](AppHandle& handle) -> std::expected<void, std::string> {
        quit_after(30s, timed_out);
        return handle.get_window("main")->show();
    });
    EXPECT_EQ(app.run(), 0);
    stop = true;
    for (auto& t : emitters) t.join();
    EXPECT_FALSE(timed_out) << "the foreign page did not report";
    EXPECT_GT(emitted.load(), 0);
    EXPECT_EQ(site.report(), "[]") << "deliveries ran in the page of another origin";
}

// ---- Back to the app page -------------------------------------------------------------

// Goes back to the page it came from as soon as it has loaded.
constexpr const char* kBackPage = R"(<!doctype html><p>elsewhere</p><script>
addEventListener('load', () => setTimeout(() => history.back(), 100));
</script>)";

// The app page hears an event, leaves for another page and comes back with
// Back: events reach it again.
TEST(HostOnXvfb, APageReachedByBackHearsEventsAgain) {
    ensure_display();
    ForeignSite site({{"/back", kBackPage}});
    App app(shown_config());
    std::atomic<bool> timed_out{false};
    std::vector<std::string> heard;
    bool left = false;
    bool heard_after_back = false;
    app.invoke_handler([&](const CommandCall& r, const AppHandle& handle) -> std::optional<CommandAnswer> {
        if (r.name == "fixture_ready" && !left) emit_json(handle, "dovrin-session-changed", "\"before\"");
        if (r.name == "fixture_event_seen") {
            const auto& seen = std::get<json::Value>(r.payload);
            const std::string payload = json::write_compact(*seen.find("payload"));
            heard.push_back(payload);
            if (payload == "\"before\"" && !left) {
                left = true;
                emit_json(handle, "fixture-navigate", "\"" + site.url("/back") + "\"");
                // Only once the page has gone and come back can an event tell.
                every(300ms, [&, handle] {
                    if (site.served("/back")) emit_json(handle, "dovrin-session-changed", "\"after\"");
                });
            }
            if (payload == "\"after\"") {
                heard_after_back = true;
                quit_loop();
            }
        }
        return CommandAnswer("null");
    });
    app.setup([&](AppHandle& handle) -> std::expected<void, std::string> {
        quit_after(30s, timed_out);
        return handle.get_window("main")->show();
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_TRUE(site.served("/back")) << "the page never left";
    EXPECT_TRUE(heard_after_back) << "no event reached the page after Back";
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), "\"before\"");
}

// ---- the web process dies ----------------------------------------------------------------

// The web processes that this process started.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        // pid (comm) state ppid ...
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && stat.substr(open + 1, close - open - 1) == "WebKitWebProces" && state != "Z") {
            out.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return out;
}

// The web process is killed three times within a minute: the first two times
// the start page comes back (and hears events again); the third ends the loop
// with 101.
TEST(HostOnXvfb, AKilledWebProcessIsReplacedUntilItDiesTooOften) {
    ensure_display();
    App app(shown_config());
    std::atomic<bool> timed_out{false};
    int loads = 0;
    std::vector<pid_t> killed;
    std::vector<std::string> heard;
    auto kill_web_process = [&] {
        const auto pids = web_processes();
        ASSERT_EQ(pids.size(), 1u);
        EXPECT_TRUE(std::find(killed.begin(), killed.end(), pids[0]) == killed.end()) << "the same process again";
        killed.push_back(pids[0]);
        ASSERT_EQ(kill(pids[0], SIGKILL), 0);
    };
    app.invoke_handler([&](const CommandCall& r, const AppHandle& handle) -> std::optional<CommandAnswer> {
        if (r.name == "fixture_ready") {
            ++loads;
            // The page that came back hears events before its process dies again.
            if (loads == 2)
                emit_json(handle, "dovrin-session-changed", "\"alive\"");
            else
                kill_web_process();
        }
        if (r.name == "fixture_event_seen") {
            heard.push_back(json::write_compact(std::get<json::Value>(r.payload)));
            kill_web_process();
        }
        return CommandAnswer("null");
    });
    app.setup([&](AppHandle& handle) -> std::expected<void, std::string> {
        quit_after(60s, timed_out);
        return handle.get_window("main")->show();
    });
    testing::internal::CaptureStderr();
    const int code = app.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(timed_out) << "the page did not come back after its process died; stderr: " << err;
    EXPECT_EQ(code, 101);
    EXPECT_EQ(loads, 3);
    EXPECT_EQ(killed.size(), 3u);
    EXPECT_EQ(heard, (std::vector<std::string>{R"({"event":"dovrin-session-changed","payload":"alive"})"}));
    std::string ours;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("dovrin-pontal-console: ")) ours += line + "\n";
    }
    EXPECT_EQ(ours,
              "dovrin-pontal-console: the web view's process crashed; loading the start page again\n"
              "dovrin-pontal-console: the web view's process crashed; loading the start page again\n"
              "dovrin-pontal-console: fatal error in the event loop: the web view's process ended 3 times within a "
              "minute\n");
}

// ---- raw payloads ------------------------------------------------------------------------

// The byte sum of the bytes (i * 7) & 255 for i below n.
std::uint64_t pattern_sum(std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += (i * 7) & 255;
    return sum;
}

// Bytes arrive whole up to the limit, beyond it the call is refused; anything
// but bytes posted as a raw payload is refused before it is read.
TEST(HostOnXvfb, RawPayloadsAreBoundedAndReadWhole) {
    ensure_display();
    App app(shown_config());
    std::atomic<bool> timed_out{false};
    std::string outcome;
    bool asked = false;
    app.invoke_handler([&](const CommandCall& r, const AppHandle&) -> std::optional<CommandAnswer> {
        if (r.name == "fixture_raw") {
            const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&r.payload);
            if (bytes == nullptr) return CommandAnswer(R"("not bytes")");
            std::uint64_t sum = 0;
            for (std::uint8_t b : *bytes) sum += b;
            return CommandAnswer(R"({"size":)" + std::to_string(bytes->size()) + R"(,"sum":)" + std::to_string(sum) +
                                 "}");
        }
        if (r.name == "fixture_ready" && !asked) {
            asked = true;
            in_page(R"(const ipc = window.__DOVRIN_IPC__;
                const call = (args) => ipc.invoke('fixture_raw', args).then((a) => a, (e) => 'refused: ' + e);
                const bytes = (n) => { const b = new Uint8Array(n); for (let i = 0; i < n; ++i) b[i] = (i * 7) & 255; return b; };
                const out = {};
                out.mib = await call(bytes(1 << 20));
                out.limit = await call(bytes(2097152));
                out.over = await call(bytes(2097153));
                out.view = await call(new Float32Array(bytes(16).buffer).subarray(1, 2));
                out.buffer = await call(bytes(5).buffer);
                // A page that posts past invoke(): a sparse array with a long
                // length, plain numbers, a character that is no byte.
                const channel = window.webkit.messageHandlers.dovrinIpc;
                const post = channel.postMessage.bind(channel);
                for (const [name, raw] of [['sparse', new Array(1e5)], ['numbers', [1, 2, 3]], ['wide', 'a\u0100']]) {
                  channel.postMessage = (m) => { delete m.args; m.raw = raw; return post(m); };
                  out[name] = await call({});
                }
                return out;)",
                    [&](const std::string& result) {
                        outcome = result;
                        quit_loop();
                    });
        }
        return CommandAnswer("null");
    });
    app.setup([&](AppHandle& handle) -> std::expected<void, std::string> {
        quit_after(60s, timed_out);
        return handle.get_window("main")->show();
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_FALSE(timed_out);
    const std::string not_bytes = R"("refused: IPC call refused: a raw payload must be a string of bytes")";
    const std::string expected =
        R"({"mib":{"size":1048576,"sum":)" + std::to_string(pattern_sum(1 << 20)) +
        R"(},"limit":{"size":2097152,"sum":)" + std::to_string(pattern_sum(2097152)) +
        R"(},"over":"refused: IPC call refused: a raw payload of 2097153 bytes is over the limit of 2097152 bytes")" +
        R"(,"view":{"size":4,"sum":)" + std::to_string(28 + 35 + 42 + 49) +
        R"(},"buffer":{"size":5,"sum":70},"sparse":)" + not_bytes + R"(,"numbers":)" + not_bytes +
        R"(,"wide":)" + not_bytes + "}";
    // The page's object comes back with its members in no set order.
    const auto seen = json::parse(outcome);
    ASSERT_TRUE(seen.has_value()) << outcome;
    EXPECT_EQ(json::write_compact(*seen), json::write_compact(*json::parse(expected)));
}

}  // namespace
