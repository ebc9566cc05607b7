#pragma once
// Bringing the control server up: the control token, the loopback listener,
// the endpoint files, and the serve task.

#include "daemon/connection.h"
#include "daemon/credential.h"
#include "daemon/daemon_state.h"
#include "platform/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace dovrin {

inline constexpr std::string_view control_server_name = "pontal";

// 32 random bytes as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string new_control_token();

// Creates `dir` (owner-only folders, an existing `dir` made owner-only too)
// and writes "<name>-app.port" then "<name>-app.token" (owner-only, whatever
// mode they had) into it; stops at the first failure.
[[nodiscard]] std::expected<void, platform::OsError> write_endpoint_files(const std::filesystem::path& dir,
                                                                          std::string_view name, std::uint16_t port,
                                                                          std::string_view token);

// The endpoint folder is dovrin_runtime_dir() (it and ".dovrin" owner-only);
// throws, with the HomeUnavailable text, when there is no profile folder.
[[nodiscard]] std::expected<void, platform::OsError> write_runtime_files(std::string_view name, std::uint16_t port,
                                                                         std::string_view token);

// Binds 127.0.0.1:0, writes the endpoint files, builds DaemonState and spawns
// the serve task; gives the port or the error text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, std::string>> start_control_server(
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
