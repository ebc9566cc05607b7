#pragma once
// Bringing the control server up: the control token, the loopback listener,
// the endpoint files, and the serve task.

#include "daemon/connection.h"
#include "daemon/credential.h"
#include "daemon/daemon_state.h"
#include "paths/paths.h"
#include "platform/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace dovrin {

inline constexpr std::string_view control_server_name = "pontal";

// 32 random bytes as 64 lower-case hexadecimal characters; the error when the
// system has no random source to give them.
[[nodiscard]] std::expected<std::string, platform::OsError> new_control_token();

// Creates `dir` (owner-only folders, an existing `dir` made owner-only too)
// and writes "<name>-app.port" then "<name>-app.token" (owner-only, whatever
// mode they had) into it; stops at the first failure.
[[nodiscard]] std::expected<void, platform::OsError> write_endpoint_files(const std::filesystem::path& dir,
                                                                          std::string_view name, std::uint16_t port,
                                                                          std::string_view token);

// Why the endpoint files were not written: no profile folder to hold them,
// or the system's error.
using RuntimeFilesError = std::variant<HomeUnavailable, platform::OsError>;

// The endpoint folder is dovrin_runtime_dir() (it and ".dovrin" owner-only);
// nothing is written when there is no profile folder.
[[nodiscard]] std::expected<void, RuntimeFilesError> write_runtime_files(std::string_view name, std::uint16_t port,
                                                                         std::string_view token);

// A listener on 127.0.0.1 at a port the system chooses, backlog 128, that no
// other socket may share and no started program inherits.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, platform::OsError> open_control_listener(
    boost::asio::io_context& context);

// Why the server did not start: `text` is what the start task reports. A
// `fatal` failure stops the start task itself, reported by the runtime as a
// task that stopped; any other is the text of the start task's failure line.
struct StartFailure {
    std::string text;
    bool fatal = false;
};

// Binds 127.0.0.1:0, writes the endpoint files, builds DaemonState and spawns
// the serve task; gives the port or why it did not start.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, StartFailure>> start_control_server(
    std::string name, DaemonHandler handler, PontalDaemonAuth user_token, ConnectionLimits limits = {});

// Accepts connections until the process ends; one task per connection, each
// on one of the runtime's workers in turn, wherever this loop runs.
// Raises the soft descriptor limit to the hard one.
[[nodiscard]] boost::asio::awaitable<void> control_server_task(boost::asio::ip::tcp::acceptor listener,
                                                               std::shared_ptr<const DaemonState> state,
                                                               ConnectionLimits limits = {});

// The start task: starts the server and reports the outcome in one line.
// `limits` are the connections' time-outs and sizes; tests shorten them.
[[nodiscard]] boost::asio::awaitable<void> launch_control_server(DaemonHandler handler, PontalDaemonAuth user_token,
                                                                 ConnectionLimits limits = {});

}  // namespace dovrin
