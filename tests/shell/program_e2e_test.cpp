// The program itself under Xvfb: on a bare X server, with openbox, and at a
// scale of 2 (GDK_SCALE). In each: the window, the control server and its
// endpoint files, an event raised through the control server reaching the
// page, the tool install, the exit code after the window closes, and a
// screenshot of the start page.
// GoogleTest first: Xlib's macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "process_support.h"

namespace {

using namespace dovrin::test;

const char* const kTitle = "Dovrin Brisel 控制台";

// Builds without the web console (the sanitized one) embed the fixture site,
// which keeps no session and no local storage: the checks of what the console
// does are left to the builds that carry it.
#ifdef DOVRIN_CONSOLE_EMBEDDED
constexpr bool kConsoleEmbedded = true;
#else
constexpr bool kConsoleEmbedded = false;
#endif

// ---- X11 --------------------------------------------------------------------

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

class X11 {
public:
    explicit X11(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        // Windows come and go while the tree is walked (the window manager's own
        // among them); a request about one already gone is no failure here, and
        // Xlib's default handler would end the test process.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~X11() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool open() const { return d_ != nullptr; }

    std::optional<std::string> utf8_property(Window w, const char* name) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        const Atom prop = XInternAtom(d_, name, False);
        const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
        if (XGetWindowProperty(d_, w, prop, 0, 1024, False, utf8, &type, &format, &count, &after, &data) != Success ||
            data == nullptr) {
            return std::nullopt;
        }
        std::string out(reinterpret_cast<char*>(data), count);
        XFree(data);
        return out;
    }

    std::vector<long> cardinals(Window w, const char* name) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 64, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            const long* values = reinterpret_cast<const long*>(data);
            out.assign(values, values + count);
            XFree(data);
        }
        return out;
    }

    // The viewable client window with this title, searched through the tree.
    std::optional<Window> find_titled(const std::string& title) { return find_in(DefaultRootWindow(d_), title); }

    bool selection_owned(const char* name) {
        return XGetSelectionOwner(d_, XInternAtom(d_, name, False)) != 0;
    }

    bool window_manager_running() { return has_property(DefaultRootWindow(d_), "_NET_SUPPORTING_WM_CHECK"); }

    Rect client_rect(Window w) {
        XWindowAttributes attrs{};
        XGetWindowAttributes(d_, w, &attrs);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return {x, y, attrs.width, attrs.height};
    }

    // left, right, top, bottom; zeros without a window manager.
    std::vector<long> frame_extents(Window w) {
        auto v = cardinals(w, "_NET_FRAME_EXTENTS");
        if (v.size() != 4) v = {0, 0, 0, 0};
        return v;
    }

    Rect work_area() {
        auto v = cardinals(DefaultRootWindow(d_), "_NET_WORKAREA");
        if (v.size() >= 4)
            return {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
        const Screen* s = DefaultScreenOfDisplay(d_);
        return {0, 0, s->width, s->height};
    }

    void set_cardinals(Window w, const char* name, const std::vector<long>& values) {
        XChangeProperty(d_, w, XInternAtom(d_, name, False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
        XFlush(d_);
    }

    // The smallest client size the window allows (its WM_NORMAL_HINTS).
    std::optional<std::pair<int, int>> min_size(Window w) {
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d_, w, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) return std::nullopt;
        return std::pair{hints.min_width, hints.min_height};
    }

    // A panel along the bottom edge that reserves `height` pixels, as a
    // desktop's dock does; the window manager takes it off the work area.
    void add_bottom_dock(int height) {
        const Screen* s = DefaultScreenOfDisplay(d_);
        const Window dock = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, s->height - height,
                                                static_cast<unsigned>(s->width), static_cast<unsigned>(height), 0, 0, 0);
        const Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(d_, dock, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&type), 1);
        const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, s->width - 1};
        XChangeProperty(d_, dock, XInternAtom(d_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 12);
        XChangeProperty(d_, dock, XInternAtom(d_, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 4);
        XMapWindow(d_, dock);
        XFlush(d_);
    }

    // What a window manager's close button does: ask the client to close.
    void request_close(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &ev);
        XFlush(d_);
    }

private:
    bool has_property(Window w, const char* name) {
        int count = 0;
        Atom* atoms = XListProperties(d_, w, &count);
        bool found = false;
        const Atom wanted = XInternAtom(d_, name, False);
        for (int i = 0; i < count; ++i) found = found || atoms[i] == wanted;
        if (atoms != nullptr) XFree(atoms);
        return found;
    }

    std::optional<Window> find_in(Window w, const std::string& title) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(d_, w, &attrs) && attrs.map_state == IsViewable &&
            utf8_property(w, "_NET_WM_NAME") == title) {
            return w;
        }
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return std::nullopt;
        std::optional<Window> found;
        for (unsigned int i = 0; i < n && !found; ++i) found = find_in(children[i], title);
        if (children != nullptr) XFree(children);
        return found;
    }

    Display* d_;
};

// ---- the session the page adopts at start ---------------------------------------

std::string base64url(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    int val = 0, bits = -6;
    for (unsigned char c : in) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(k[(val >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6) out.push_back(k[((val << 8) >> (bits + 8)) & 0x3F]);
    return out;
}

std::string session_json() {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string token = base64url(R"({"alg":"none","typ":"JWT"})") + "." +
                              base64url(R"({"sub":"e2e-user","scopes":["pontal:code:read"]})") + ".sig";
    return R"({"version":1,"accessToken":")" + token + R"(","refreshToken":"e2e-refresh","idToken":"",)" +
           R"("expiresAt":)" + std::to_string(now + 86'400'000) +
           R"(,"orgId":"e2e-org","userKey":"e2e-user:e2e-org","scopes":["pontal:code:read"],"updatedAt":)" +
           std::to_string(now) + R"(,"updatedBy":"e2e"})";
}

// Opens and closes of the session file, as inotify reports them.
class SessionFileWatch {
public:
    explicit SessionFileWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_NOWRITE | IN_CREATE | IN_MOVED_TO);
    }
    ~SessionFileWatch() { close(fd_); }

    enum class Seen { read, appeared };

    // The next read of the file or its (re)appearance within `limit`.
    std::optional<Seen> next(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                for (char* p = buffer; p < buffer + n;) {
                    auto* ev = reinterpret_cast<inotify_event*>(p);
                    p += sizeof(inotify_event) + ev->len;
                    if (ev->len == 0 || std::string(ev->name) != "dovrin-session.json") continue;
                    pending_.push_back((ev->mask & IN_CLOSE_NOWRITE) ? Seen::read : Seen::appeared);
                }
            }
            if (!pending_.empty()) {
                const Seen s = pending_.front();
                pending_.erase(pending_.begin());
                return s;
            }
            pollfd pfd{fd_, POLLIN, 0};
            poll(&pfd, 1, 20);
        }
        return std::nullopt;
    }

    void drain() {
        while (next(0ms)) {
        }
    }

private:
    int fd_;
    std::vector<Seen> pending_;
};

// ---- the test ---------------------------------------------------------------------

struct Mode {
    const char* name;
    bool openbox;
    int scale;  // GDK_SCALE
    // The client area the fit gives on the 1920 x 1080 screen: 1280 x 800
    // logical at scale 1; at scale 2 the 2560 x 1600 physical pixels shrink to
    // 90% of the work area.
    int width;
    int height;
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class ProgramOnXvfb : public ::testing::TestWithParam<Mode> {};

TEST_P(ProgramOnXvfb, StartsServesClosesCleanly) {
    const Mode mode = GetParam();
    const char* source_dir = DOVRIN_SOURCE_DIR;
    const char* build_dir = DOVRIN_BUILD_DIR;
    const fs::path built_program = fs::path(build_dir) / "apps/desktop/shell/dovrin-pontal-console";
    ASSERT_TRUE(fs::exists(built_program)) << built_program;

    // A fresh profile, and the program in a folder of its own with the tool
    // beside it, as an installed program would be.
    const TempDir temp_dir("dovrin-shell-e2e");
    const fs::path root = temp_dir.path;
    const fs::path home = root / "home";
    const fs::path app_dir = root / "app";
    fs::create_directories(home);
    fs::create_directories(app_dir);
    fs::copy_file(built_program, app_dir / "dovrin-pontal-console");
    const std::string tool_bytes = "#!/bin/sh\necho dovrin e2e tool\n";
    write_text(app_dir / "dovrin", tool_bytes);
    const fs::path runtime = home / ".dovrin/runtime";
    write_text(runtime / "dovrin-session.json", session_json());

    std::optional<Child> xvfb;
    const auto display_number = start_xvfb(xvfb, environment_with({}, {}), root);
    ASSERT_TRUE(display_number.has_value()) << read_text(root / "xvfb.err");
    const std::string display = ":" + std::to_string(*display_number);
    const auto base_env =
        environment_with({{"DISPLAY", display}, {"HOME", home.string()}, {"GDK_SCALE", std::to_string(mode.scale)}},
                         {"WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME", "DOVRIN_SESSION_RUNTIME_DIR",
                          "GDK_BACKEND", "GDK_DPI_SCALE"});
    X11 x(display);
    ASSERT_TRUE(wait_until(5s, [&] { return x.open(); }));

    std::optional<Child> wm;
    if (mode.openbox) {
        wm.emplace(std::vector<std::string>{"openbox"}, base_env, root / "openbox.out", root / "openbox.err");
        ASSERT_TRUE(wm->started());
        ASSERT_TRUE(wait_until(10s, [&] { return x.window_manager_running(); })) << "openbox did not start";
    }

    SessionFileWatch session_watch(runtime);
    Child program({(app_dir / "dovrin-pontal-console").string()}, base_env, root / "program.out", root / "program.err");
    ASSERT_TRUE(program.started());

    // The window: visible, fitted inside the work area and centred there.
    std::optional<Window> window;
    ASSERT_TRUE(wait_until(20s, [&] { return (window = x.find_titled(kTitle)).has_value(); }))
        << "no window titled " << kTitle << "; stderr: " << read_text(root / "program.err");
    std::this_thread::sleep_for(1s);  // let the window manager settle the frame
    const Rect client = x.client_rect(*window);
    const auto frame = x.frame_extents(*window);
    const Rect work = x.work_area();
    EXPECT_EQ(client.width, mode.width);
    EXPECT_EQ(client.height, mode.height);
    const int outer_left = client.x - static_cast<int>(frame[0]);
    const int outer_top = client.y - static_cast<int>(frame[2]);
    const int outer_width = client.width + static_cast<int>(frame[0] + frame[1]);
    const int outer_height = client.height + static_cast<int>(frame[2] + frame[3]);
    const int gap_left = outer_left - work.x;
    const int gap_right = work.x + work.width - (outer_left + outer_width);
    const int gap_top = outer_top - work.y;
    const int gap_bottom = work.y + work.height - (outer_top + outer_height);
    EXPECT_GE(gap_left, 0);
    EXPECT_GE(gap_right, 0);
    EXPECT_GE(gap_top, 0);
    EXPECT_GE(gap_bottom, 0);
    // The first fit knows the frame the window manager will add: the framed
    // window is centred, give or take the odd pixel that the halving drops.
    EXPECT_LE(std::abs(gap_left - gap_right), 1) << gap_left << " vs " << gap_right;
    EXPECT_LE(std::abs(gap_top - gap_bottom), 1) << gap_top << " vs " << gap_bottom;
    if (mode.openbox) {
        EXPECT_GT(frame[2], 0) << "openbox should frame the window";
    }

    // The tool, from the program's own folder.
    const fs::path tool = home / ".local/bin/dovrin";
    ASSERT_TRUE(wait_until(5s, [&] { return fs::exists(tool); }));
    EXPECT_EQ(read_text(tool), tool_bytes);
    EXPECT_EQ(fs::status(tool).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // The web view's data (the console's refresh token among it) is private.
    const fs::path web_data = home / ".local/share/com.dovrin.pontal.console";
    ASSERT_TRUE(fs::is_directory(web_data));
    EXPECT_EQ(fs::status(web_data).permissions() & fs::perms::all, fs::perms::owner_all);

    // The start page, once it has rendered.
    std::this_thread::sleep_for(4s);
    const fs::path artifacts = fs::path(source_dir) / "test-artifacts";
    fs::create_directories(artifacts);
    const fs::path shot = artifacts / (std::string("shell-start-page-") + mode.name + ".png");
    fs::remove(shot);
    {
        Child import({"import", "-display", display, "-window", "root", shot.string()}, base_env, root / "import.out",
                     root / "import.err");
        EXPECT_EQ(import.wait_exit(30s), 0);
    }
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << shot;

    // The control server's endpoint files.
    const fs::path port_file = runtime / "pontal-app.port";
    const fs::path token_file = runtime / "pontal-app.token";
    const bool server_up = wait_until(10s, [&] { return fs::exists(token_file); });
    EXPECT_TRUE(server_up) << "no endpoint files; stderr: " << read_text(root / "program.err");
    int port = 0;
    if (server_up) {
        const std::string port_text = read_text(port_file);
        const std::string token = read_text(token_file);
        ASSERT_FALSE(port_text.empty());
        port = std::stoi(port_text);
        EXPECT_EQ(token.size(), 64u);

        // An event raised through the control server reaches the page: the page
        // re-reads the session on "dovrin-session-changed" and, holding a session
        // that the store lost, writes it back. The watcher would notice the loss
        // too, but only at its next reading; so the file is removed right after one
        // of the watcher's readings (2 s apart), and must come back well before the
        // next one.
        if (kConsoleEmbedded) {
            session_watch.drain();
            std::optional<Clock::time_point> last_read;
            bool aligned = false;
            const auto align_end = Clock::now() + 15s;
            while (!aligned && Clock::now() < align_end) {
                const auto seen = session_watch.next(3s);
                if (seen != SessionFileWatch::Seen::read) continue;
                const auto now = Clock::now();
                if (last_read && now - *last_read > 1700ms && now - *last_read < 2400ms) aligned = true;
                last_read = now;
            }
            ASSERT_TRUE(aligned) << "the watcher's readings were not seen";
            session_watch.drain();
            fs::remove(runtime / "dovrin-session.json");
        }
        const auto removed_at = Clock::now();
        const auto reply = post_json(port, "/control",
                                     R"({"token":")" + token + R"(","kind":"emit","target":"dovrin-session-changed"})");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, R"({"ok":true})");
        if (kConsoleEmbedded) {
            bool written_back = false;
            while (!written_back && Clock::now() - removed_at < 1500ms) {
                written_back = session_watch.next(50ms) == SessionFileWatch::Seen::appeared;
            }
            EXPECT_TRUE(written_back) << "the page did not write the session back after the emitted event";
            EXPECT_TRUE(fs::exists(runtime / "dovrin-session.json"));
        }
    }

    // Closing the window ends the program with 0; the endpoint files stay.
    x.request_close(*window);
    const auto status = program.wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << "the program did not end after its window closed";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    if (server_up) {
        EXPECT_TRUE(fs::exists(port_file));
        EXPECT_TRUE(fs::exists(token_file));
    }

    // The page's local storage (where the console keeps its refresh token) is
    // on disk for the next start.
    if (kConsoleEmbedded) {
        bool local_storage = false;
        for (const auto& entry : fs::recursive_directory_iterator(web_data)) {
            const std::string name = entry.path().filename().string();
            local_storage = local_storage || (name.starts_with("dovrin_localhost") && name.ends_with(".localstorage"));
        }
        EXPECT_TRUE(local_storage) << "no local storage of the app origin under " << web_data;
    }

    const std::string out = read_text(root / "program.out");
    EXPECT_NE(out.find("[daemon] pontal control server on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << out;
    const std::string err = read_text(root / "program.err");
    EXPECT_EQ(err.find("[window-fit]"), std::string::npos) << err;

    std::this_thread::sleep_for(2s);  // the web processes leave shortly after
}

INSTANTIATE_TEST_SUITE_P(Shell, ProgramOnXvfb,
                         ::testing::Values(Mode{"bare", false, 1, 1280, 800}, Mode{"openbox", true, 1, 1280, 800},
                                           Mode{"scale2", false, 2, 1728, 972}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A change of the scale factor while the program runs (through XSETTINGS, as a
// desktop's display settings send it) refits the window to the new scale.
TEST(ProgramOnXvfbScaleChange, RefitsToTheNewScale) {
    const TempDir temp_dir("dovrin-shell-scale");
    const fs::path root = temp_dir.path;
    fs::create_directories(root / "home");
    std::optional<Child> xvfb;
    const auto number = start_xvfb(xvfb, environment_with({}, {}), root);
    ASSERT_TRUE(number.has_value());
    const std::string display = ":" + std::to_string(*number);
    const auto env = environment_with({{"DISPLAY", display}, {"HOME", (root / "home").string()}},
                                      {"WAYLAND_DISPLAY", "GDK_SCALE", "GDK_DPI_SCALE", "GDK_BACKEND", "XDG_DATA_HOME",
                                       "XDG_CACHE_HOME", "DOVRIN_SESSION_RUNTIME_DIR"});
    X11 x(display);
    ASSERT_TRUE(x.open());
    const fs::path settings = root / "xsettingsd.conf";
    write_text(settings, "Gdk/WindowScalingFactor 1\n");
    Child xsettingsd({"xsettingsd", "-c", settings.string()}, env, root / "xsettingsd.out", root / "xsettingsd.err");
    std::this_thread::sleep_for(500ms);

    Child program({(fs::path(DOVRIN_BUILD_DIR) / "apps/desktop/shell/dovrin-pontal-console").string()}, env,
                  root / "program.out", root / "program.err");
    std::optional<Window> window;
    ASSERT_TRUE(wait_until(20s, [&] { return (window = x.find_titled(kTitle)).has_value(); }));
    ASSERT_TRUE(wait_until(5s, [&] {
        const Rect r = x.client_rect(*window);
        return r.width == 1280 && r.height == 800 && r.x == 320 && r.y == 140;
    }));

    write_text(settings, "Gdk/WindowScalingFactor 2\n");
    ASSERT_TRUE(xsettingsd.signal(SIGHUP));
    // 2560 x 1600 physical pixels do not fit: 90% of the screen, centred.
    Rect r;
    EXPECT_TRUE(wait_until(10s,
                           [&] {
                               r = x.client_rect(*window);
                               return r.width == 1728 && r.height == 972 && r.x == 96 && r.y == 54;
                           }))
        << r.width << "x" << r.height << "+" << r.x << "+" << r.y;

    x.request_close(*window);
    const auto status = program.wait_exit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(read_text(root / "program.err").find("[window-fit]"), std::string::npos);
    std::this_thread::sleep_for(2s);
}

// ---- the window fit on a real window manager -----------------------------------

// One X server with the program on it, and optionally openbox and xsettingsd
// (through which the scale factor changes at run time).
struct Desktop {
    std::optional<TempDir> temp_dir;
    fs::path root;
    std::optional<Child> xvfb;
    std::string display;
    std::vector<std::string> env;
    std::optional<X11> x;
    std::optional<Child> xsettingsd;
    std::optional<Child> wm;
    std::optional<Child> program;
    std::optional<Window> window;

    // Sets up everything but the program; false (with a test failure) when
    // something of it did not start.
    bool start(const std::string& screen, bool openbox, std::optional<int> xsettings_scale,
               std::optional<int> gdk_scale, int dock = 0) {
        root = temp_dir.emplace("dovrin-shell-fit").path;
        fs::create_directories(root / "home");
        const auto number = start_xvfb(xvfb, environment_with({}, {}), root, screen);
        EXPECT_TRUE(number.has_value()) << read_text(root / "xvfb.err");
        if (!number) return false;
        display = ":" + std::to_string(*number);
        std::vector<std::pair<std::string, std::string>> set = {{"DISPLAY", display}, {"HOME", (root / "home").string()}};
        if (gdk_scale) set.emplace_back("GDK_SCALE", std::to_string(*gdk_scale));
        std::vector<std::string> unset = {"WAYLAND_DISPLAY", "GDK_DPI_SCALE", "GDK_BACKEND", "XDG_DATA_HOME",
                                          "XDG_CACHE_HOME", "DOVRIN_SESSION_RUNTIME_DIR"};
        if (!gdk_scale) unset.push_back("GDK_SCALE");
        env = environment_with(set, unset);
        x.emplace(display);
        if (!x->open()) return false;
        if (xsettings_scale) {
            set_xsettings_scale(*xsettings_scale);
            xsettingsd.emplace(std::vector<std::string>{"xsettingsd", "-c", (root / "xsettingsd.conf").string()}, env,
                               root / "xsettingsd.out", root / "xsettingsd.err");
            // xsettingsd owns the settings selection once it serves them.
            EXPECT_TRUE(wait_until(10s, [&] { return x->selection_owned("_XSETTINGS_S0"); })) << "no xsettingsd";
        }
        // Mapped before the window manager starts, which then takes it in with
        // the windows it finds (a dock mapped while it is still starting may be
        // missed).
        if (dock > 0) x->add_bottom_dock(dock);
        if (openbox) {
            wm.emplace(std::vector<std::string>{"openbox"}, env, root / "openbox.out", root / "openbox.err");
            EXPECT_TRUE(wait_until(10s, [&] { return x->window_manager_running(); })) << "openbox did not start";
            if (!x->window_manager_running()) return false;
        }
        return true;
    }

    void set_xsettings_scale(int scale) {
        write_text(root / "xsettingsd.conf", "Gdk/WindowScalingFactor " + std::to_string(scale) + "\n");
    }

    bool start_program() {
        program.emplace(std::vector<std::string>{(fs::path(DOVRIN_BUILD_DIR) / "apps/desktop/shell/dovrin-pontal-console").string()},
                        env, root / "program.out", root / "program.err");
        EXPECT_TRUE(wait_until(20s, [&] { return (window = x->find_titled(kTitle)).has_value(); }))
            << "no window; stderr: " << read_text(root / "program.err");
        return window.has_value();
    }

    // Where the window's client area and its frame's top-left corner are.
    struct Placement {
        Rect client;
        int frame_x = 0, frame_y = 0;
        bool operator==(const Placement&) const = default;
    };
    Placement placement() {
        const Rect client = x->client_rect(*window);
        const auto frame = x->frame_extents(*window);
        return {client, client.x - static_cast<int>(frame[0]), client.y - static_cast<int>(frame[2])};
    }

    // Polls until the window takes `expected`; false (with the last placement
    // seen in the failure) when it does not within the limit.
    bool wait_for(const Placement& expected, std::chrono::milliseconds limit = 10s) {
        Placement seen;
        const bool reached = wait_until(limit, [&] { return (seen = placement()) == expected; });
        EXPECT_TRUE(reached) << "client " << seen.client.width << "x" << seen.client.height << "+" << seen.client.x
                             << "+" << seen.client.y << ", frame at " << seen.frame_x << "," << seen.frame_y
                             << "; expected client " << expected.client.width << "x" << expected.client.height << "+"
                             << expected.client.x << "+" << expected.client.y << ", frame at " << expected.frame_x
                             << "," << expected.frame_y;
        return reached;
    }

    // Closes the window; the program ends with 0 and reported no failed refit.
    void close_and_check() {
        x->request_close(*window);
        const auto status = program->wait_exit(15s);
        ASSERT_TRUE(status.has_value()) << "the program did not end after its window closed";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(read_text(root / "program.err").find("[window-fit]"), std::string::npos)
            << read_text(root / "program.err");
    }

    ~Desktop() {
        program.reset();
        wm.reset();
        xsettingsd.reset();
        x.reset();
        xvfb.reset();
        temp_dir.reset();
    }
};

// The first fit under openbox, whose frame is 1, 1, 20, 5 (left, right, top,
// bottom): the window is fitted and centred with that frame, which the
// window manager gives only once the window is shown.
struct FirstFitCase {
    const char* name;
    const char* screen;
    int dock;  // reserved at the bottom
    Rect client;
    int frame_x, frame_y;
    int min_width, min_height;
};

void PrintTo(const FirstFitCase& c, std::ostream* os) { *os << c.name; }

class FirstFitOnOpenbox : public ::testing::TestWithParam<FirstFitCase> {};

TEST_P(FirstFitOnOpenbox, CentresTheFramedWindowInTheWorkArea) {
    const FirstFitCase c = GetParam();
    Desktop desktop;
    ASSERT_TRUE(desktop.start(std::string(c.screen) + "x24", true, std::nullopt, std::nullopt, c.dock));
    if (c.dock > 0) {
        const int screen_height = std::stoi(std::string(c.screen).substr(std::string(c.screen).find('x') + 1));
        ASSERT_TRUE(wait_until(10s, [&] { return desktop.x->work_area().height == screen_height - c.dock; }))
            << "openbox did not reserve the dock";
    }
    ASSERT_TRUE(desktop.start_program());
    EXPECT_TRUE(desktop.wait_for({c.client, c.frame_x, c.frame_y}));
    const auto frame = desktop.x->frame_extents(*desktop.window);
    EXPECT_EQ(frame, (std::vector<long>{1, 1, 20, 5}));
    EXPECT_EQ(desktop.x->min_size(*desktop.window), (std::pair{c.min_width, c.min_height}));
    desktop.close_and_check();
}

// room = the smaller of 90% of the work area and the work area less 2 x 16;
// client = room less the frame (2 x 25); frame corner = centred outer window.
INSTANTIATE_TEST_SUITE_P(
    Shell, FirstFitOnOpenbox,
    ::testing::Values(
        // 1280 x 800 fits; (1920 - 1282) / 2 = 319, (1040 - 825) / 2 = 107.
        FirstFitCase{"docked_1920x1080", "1920x1080", 40, {320, 127, 1280, 800}, 319, 107, 900, 560},
        // room 921 x 691: client 919 x 666; (1024 - 921) / 2 = 51, (768 - 691) / 2 = 38.
        FirstFitCase{"screen_1024x768", "1024x768", 0, {52, 58, 919, 666}, 51, 38, 900, 560},
        // room 720 x 540: client 718 x 515, which also caps the minimum.
        FirstFitCase{"screen_800x600", "800x600", 0, {41, 50, 718, 515}, 40, 30, 718, 515}),
    [](const auto& info) { return std::string(info.param.name); });

// The scale factor changes to 2 and back while the program runs (as a
// desktop's display settings do, through XSETTINGS), under openbox. At scale 2
// the window's 1280 x 800 logical pixels are 2560 x 1600: shrunk to the room
// (1728 x 972) less the frame, 1726 x 947, and to a whole number of logical
// pixels, 1726 x 946. Back at scale 1 the same logical size is 863 x 473 and
// is only re-centred.
TEST(ScaleChangeOnOpenbox, RefitsToTheSettledSizeAndFrame) {
    Desktop desktop;
    ASSERT_TRUE(desktop.start("1920x1080x24", true, 1, std::nullopt));
    ASSERT_TRUE(desktop.start_program());
    // (1920 - 1282) / 2 = 319, (1080 - 825) / 2 = 127. The scale changes
    // below are checked even when this first fit went wrong.
    EXPECT_TRUE(desktop.wait_for({{320, 147, 1280, 800}, 319, 127}));

    desktop.set_xsettings_scale(2);
    ASSERT_TRUE(desktop.xsettingsd->signal(SIGHUP));
    // (1920 - 1728) / 2 = 96, (1080 - 971) / 2 = 54.
    EXPECT_TRUE(desktop.wait_for({{97, 74, 1726, 946}, 96, 54}));

    desktop.set_xsettings_scale(1);
    ASSERT_TRUE(desktop.xsettingsd->signal(SIGHUP));
    // (1920 - 865) / 2 = 527, (1080 - 498) / 2 = 291.
    EXPECT_TRUE(desktop.wait_for({{528, 311, 863, 473}, 527, 291}));
    desktop.close_and_check();
}

// A frame that cannot be right (here a negative side and more frame than
// window, as a broken window manager might announce) is not used: with no
// window manager at all the refit after a scale change counts no frame.
TEST(ScaleChangeWithABrokenFrame, IgnoresTheFrame) {
    Desktop desktop;
    ASSERT_TRUE(desktop.start("1920x1080x24", false, 1, std::nullopt));
    ASSERT_TRUE(desktop.start_program());
    EXPECT_TRUE(desktop.wait_for({{320, 140, 1280, 800}, 320, 140}));

    desktop.x->set_cardinals(*desktop.window, "_NET_FRAME_EXTENTS", {0xFFFFFFF6L, 0, 3000, 0});
    desktop.set_xsettings_scale(2);
    ASSERT_TRUE(desktop.xsettingsd->signal(SIGHUP));
    // 90% of the screen, centred, as without a frame; the placement is checked
    // against the client rectangle only, the announced frame being bogus.
    Rect r;
    EXPECT_TRUE(wait_until(10s, [&] {
        r = desktop.x->client_rect(*desktop.window);
        return r == Rect{96, 54, 1728, 972};
    })) << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
    desktop.close_and_check();
}

// At scale 2 a window has whole logical pixels only: the fit's 921 x 691 at
// 51, 38 (1024 x 768, no frame) becomes the largest window inside that
// rectangle, never one pixel beyond it.
TEST(ScaledFirstFit, StaysInsideTheFittedRectangle) {
    Desktop desktop;
    ASSERT_TRUE(desktop.start("1024x768x24", false, std::nullopt, 2));
    ASSERT_TRUE(desktop.start_program());
    EXPECT_TRUE(desktop.wait_for({{52, 38, 920, 690}, 52, 38}));
    const Rect r = desktop.placement().client;
    EXPECT_GE(r.x, 51);
    EXPECT_GE(r.y, 38);
    EXPECT_LE(r.x + r.width, 51 + 921);
    EXPECT_LE(r.y + r.height, 38 + 691);
    desktop.close_and_check();
}

// The X server goes away under the running program: it ends and says why.
TEST(DisplayLost, EndsWithAMessage) {
    Desktop desktop;
    ASSERT_TRUE(desktop.start("1024x768x24", false, std::nullopt, std::nullopt));
    ASSERT_TRUE(desktop.start_program());
    desktop.x.reset();
    ASSERT_TRUE(desktop.xvfb->signal(SIGTERM));
    const auto status = desktop.program->wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the program did not end without its display";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status;
    const std::string err = read_text(desktop.root / "program.err");
    EXPECT_NE(err.find("dovrin-pontal-console: fatal error in the event loop: lost the connection to the display " +
                       desktop.display + "\n"),
              std::string::npos)
        << err;
}

TEST(ProgramWithoutDisplay, FailsStartUpWith101) {
    const char* build_dir = DOVRIN_BUILD_DIR;
    const TempDir temp_dir("dovrin-shell-nodisplay");
    const fs::path root = temp_dir.path;
    const auto env = environment_with({{"HOME", root.string()}}, {"DISPLAY", "WAYLAND_DISPLAY"});
    Child program({(fs::path(build_dir) / "apps/desktop/shell/dovrin-pontal-console").string()}, env, root / "out",
                  root / "err");
    ASSERT_TRUE(program.started());
    const auto status = program.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_NE(read_text(root / "err").find("dovrin-pontal-console: failed to run the application"), std::string::npos)
        << read_text(root / "err");
    // Nothing was started: no endpoint files, no tool.
    EXPECT_FALSE(fs::exists(root / ".dovrin/runtime/pontal-app.port"));
    EXPECT_FALSE(fs::exists(root / ".local/bin/dovrin"));
}

}  // namespace
