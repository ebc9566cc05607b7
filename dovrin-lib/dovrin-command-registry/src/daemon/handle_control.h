#pragma once
// One control request that passed the HTTP layer's checks: the token check,
// then kind "api" to the forwarding and every other kind to the handler.

#include "daemon/control_req.h"
#include "daemon/daemon_state.h"
#include "json/json.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace dovrin {

struct ControlReply {
    unsigned status = 200;
    json::Value body;
};

inline constexpr std::string_view not_signed_in_text = "桌面端未登录(无当前用户凭证)";

// The token check, then kind "api" to the forwarding, every other kind to the
// handler.
[[nodiscard]] boost::asio::awaitable<ControlReply> handle_control(std::shared_ptr<const DaemonState> state,
                                                                  ControlReq request);

// Equal length and equal bytes, in time that does not depend on where the
// first difference is.
[[nodiscard]] bool tokens_equal(std::string_view given, std::string_view expected);

}  // namespace dovrin
