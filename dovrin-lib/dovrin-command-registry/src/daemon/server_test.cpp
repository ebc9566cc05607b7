#include "daemon/accept_faults.h"
#include "daemon/app_control.h"
#include "daemon/runtime.h"
#include "daemon/server.h"
#include "platform/random_faults.h"
#include "platform/system.h"
#include "session/test_env.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using dovrin::test::TempDir;
using dovrin::test::read_text;

// Owner-only where the system has mode bits; elsewhere (Windows) the files
// take the rights of the profile folder they are in, and there is nothing to see.
void expect_mode(const fs::path& p, unsigned mode) {
    if (auto bits = dovrin::test::mode_bits(p)) {
        EXPECT_EQ(*bits, mode) << p;
    }
}

TEST(ControlToken, SixtyFourLowerHexAndFreshEachTime) {
    const auto a = dovrin::new_control_token().value();
    const auto b = dovrin::new_control_token().value();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
    EXPECT_NE(a, b);
}

// With no random source at all the start stops where it stands, a fatal
// error of its task ("Error: " and the source's error), before anything is
// bound or written; one source failing is not enough on Windows, which falls
// back to its second.
TEST(ControlToken, NoRandomSourceStopsTheStartBeforeAnythingIsWritten) {
    struct Reset {
        ~Reset() { dovrin::platform::fail_random_sources(0); }
    } reset;
    TempDir home;
    dovrin::test::ScopedEnv home_env{"HOME", home.path};
    dovrin::platform::fail_random_sources(2);
    ASSERT_FALSE(dovrin::new_control_token());
    const auto started =
        boost::asio::co_spawn(dovrin::Runtime::get().executor(),
                              dovrin::start_control_server(
                                  "pontal",
                                  dovrin::app_control_handler([](const std::string&, dovrin::json::Value) { return true; }),
                                  dovrin::new_daemon_auth()),
                              boost::asio::use_future)
            .get();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().fatal);
    EXPECT_TRUE(started.error().text.starts_with("Error: ")) << started.error().text;
    EXPECT_TRUE(started.error().text.ends_with(")")) << started.error().text;
    EXPECT_FALSE(fs::exists(home.path / ".dovrin"));

    dovrin::platform::fail_random_sources(1);
    const auto token = dovrin::new_control_token();
    if (dovrin::platform::build_target.find("windows") != std::string_view::npos) {
        ASSERT_TRUE(token);
        EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}"))) << *token;
    } else {
        EXPECT_FALSE(token);
    }
}

TEST(EndpointFiles, ExactBytesOwnerOnlyAndMissingFoldersCreated) {
    TempDir tmp;
    const fs::path dir = tmp.path / ".dovrin" / "runtime";
    const std::string token(64, 'f');
    ASSERT_TRUE(dovrin::write_endpoint_files(dir, "pontal", 52814, token));
    EXPECT_EQ(read_text(dir / "pontal-app.port"), "52814");
    EXPECT_EQ(read_text(dir / "pontal-app.token"), token);
    expect_mode(dir / "pontal-app.token", 0600u);
    expect_mode(dir, 0700u);
    expect_mode(tmp.path / ".dovrin", 0700u);

    // Rewritten in place on the next start, shorter contents included.
    ASSERT_TRUE(dovrin::write_endpoint_files(dir, "pontal", 7, std::string(64, '0')));
    EXPECT_EQ(read_text(dir / "pontal-app.port"), "7");
    EXPECT_EQ(read_text(dir / "pontal-app.token"), std::string(64, '0'));
}

TEST(EndpointFiles, FailuresStopAtTheFirstFile) {
    TempDir tmp;
    fs::create_directories(tmp.path / ".dovrin");
    { std::ofstream(tmp.path / ".dovrin" / "runtime") << "x"; }
    auto folder_is_file = dovrin::write_endpoint_files(tmp.path / ".dovrin" / "runtime", "pontal", 1, "t");
    ASSERT_FALSE(folder_is_file);
    EXPECT_EQ(folder_is_file.error().text(), dovrin::test::os_text(dovrin::test::Failure::FileInTheWay));

    // The token file cannot be written: the port file holds the new port and
    // the token stays as it was.
    const fs::path dir = tmp.path / "rt";
    fs::create_directories(dir / "pontal-app.token");
    auto token_blocked = dovrin::write_endpoint_files(dir, "pontal", 4242, std::string(64, 'a'));
    ASSERT_FALSE(token_blocked);
    EXPECT_EQ(token_blocked.error().text(), dovrin::test::os_text(dovrin::test::Failure::FolderInTheWay));
    EXPECT_EQ(read_text(dir / "pontal-app.port"), "4242");
    EXPECT_TRUE(fs::is_directory(dir / "pontal-app.token"));
    EXPECT_TRUE(fs::is_empty(dir / "pontal-app.token"));
}

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The errors with which the system ends an accept whose peer went away
// before it was accepted.
std::vector<int> one_connections_failures() {
#ifdef _WIN32
    return {59, 64, 1236, 10053, 10054};
#else
    return {ECONNABORTED, ECONNRESET, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP,
            ENETUNREACH};
#endif
}

// The real listener and accept loop on the runtime, serving until the
// process ends.
tcp::endpoint serve_control() {
    auto state = std::make_shared<const dovrin::DaemonState>(dovrin::DaemonState{
        std::string(64, 'a'), "pontal",
        dovrin::app_control_handler([](const std::string&, dovrin::json::Value) { return true; }),
        dovrin::new_daemon_auth()});
    auto listener = dovrin::open_control_listener(dovrin::Runtime::get().accept_context());
    if (!listener) throw std::runtime_error(listener.error().text());
    const auto where = listener->local_endpoint();
    boost::asio::co_spawn(dovrin::Runtime::get().accept_context(),
                          dovrin::control_server_task(std::move(*listener), state), boost::asio::detached);
    return where;
}

// One request on a connection of its own; the status line of the answer.
std::string status_line(asio::io_context& io, const tcp::endpoint& where) {
    tcp::socket client(io);
    client.connect(where);
    asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string got;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(got), ec);
    return got.substr(0, got.find("\r\n"));
}

// How long a request waits behind accepts that end with `errors`. The loop
// is already waiting in an accept when they are injected: the first request
// completes that one, and the errors come before the next.
std::chrono::steady_clock::duration wait_behind(const tcp::endpoint& where,
                                                std::vector<boost::system::error_code> errors) {
    asio::io_context io;
    dovrin::testing::fail_next_accepts(std::move(errors));
    EXPECT_EQ(status_line(io, where), "HTTP/1.1 404 Not Found");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status_line(io, where), "HTTP/1.1 404 Not Found");
    return std::chrono::steady_clock::now() - start;
}

TEST(AcceptLoop, ConnectionsThePeerGaveUpOnDelayNothingAndOnlyExhaustionPauses) {
    const auto where = serve_control();
    asio::io_context io;
    // Answered: the loop now waits in an accept.
    ASSERT_EQ(status_line(io, where), "HTTP/1.1 404 Not Found");
    // Twice every such error: a pause of a second for each would hold the
    // request for many seconds.
    std::vector<boost::system::error_code> failures;
    for (int round = 0; round < 2; ++round)
        for (int code : one_connections_failures()) failures.emplace_back(code, boost::system::system_category());
    EXPECT_LT(wait_behind(where, failures), 5s);

    // Out of buffer space: the loop waits a second rather than spin, then
    // accepts again.
    EXPECT_GE(wait_behind(where, {asio::error::no_buffer_space}), 900ms);
}

#ifdef _WIN32
using Native = SOCKET;
bool inherited(Native s) {
    DWORD flags = 0;
    return !::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags) || (flags & HANDLE_FLAG_INHERIT) != 0;
}
int int_option(Native s, int name) {
    int value = -1;
    int size = sizeof value;
    ::getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size);
    return value;
}
// Every socket of this process bound to `port`: handle values are multiples
// of four.
std::vector<Native> sockets_on(unsigned short port) {
    std::vector<Native> found;
    for (std::uintptr_t h = 4; h < 0x10000; h += 4) {
        sockaddr_in address{};
        int size = sizeof address;
        if (::getsockname(static_cast<Native>(h), reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            found.push_back(static_cast<Native>(h));
    }
    return found;
}
#else
using Native = int;
bool inherited(Native s) { return (::fcntl(s, F_GETFD) & FD_CLOEXEC) == 0; }
int int_option(Native s, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(s, SOL_SOCKET, name, &value, &size);
    return value;
}
std::vector<Native> sockets_on(unsigned short port) {
    std::vector<Native> found;
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port)
            found.push_back(fd);
    }
    return found;
}
#endif

// No other socket may bind the listener's port (on Windows SO_REUSEADDR
// would let another process of the user take some of its connections), and
// neither the listener nor an accepted connection is inherited by a program
// this process starts.
TEST(ControlListener, ThePortIsNotSharedAndNoSocketIsInherited) {
    const auto where = serve_control();
    asio::io_context io;
    ASSERT_EQ(status_line(io, where), "HTTP/1.1 404 Not Found");
    // A connection the server holds open, waiting for its first request.
    tcp::socket waiting(io);
    waiting.connect(where);
    std::this_thread::sleep_for(200ms);
    std::size_t listeners = 0, accepted = 0;
    for (Native s : sockets_on(where.port())) {
        EXPECT_FALSE(inherited(s)) << "socket " << s;
        if (int_option(s, SO_ACCEPTCONN) != 1) {
            ++accepted;
            continue;
        }
        ++listeners;
#ifdef _WIN32
        EXPECT_EQ(int_option(s, SO_EXCLUSIVEADDRUSE), 1);
        EXPECT_EQ(int_option(s, SO_REUSEADDR), 0);
#else
        EXPECT_EQ(int_option(s, SO_REUSEADDR), 1);
#endif
    }
    EXPECT_EQ(listeners, 1u);
    EXPECT_EQ(accepted, 1u);
}

}  // namespace
