#pragma once
// The control server's fixed state and the handling of one control request.

#include "daemon/control_req.h"
#include "daemon/credential.h"
#include "json/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace dovrin {

using HandlerResult = std::expected<json::Value, std::string>;

// The desktop side's answer to every kind other than "api": kind, target and
// args in, later a value or an error text. Copies share one callable.
class DaemonHandler {
public:
    using Fn = std::function<boost::asio::awaitable<HandlerResult>(std::string kind, std::string target,
                                                                   json::Value args)>;

    explicit DaemonHandler(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

    [[nodiscard]] boost::asio::awaitable<HandlerResult> operator()(std::string kind, std::string target,
                                                                   json::Value args) const {
        return (*fn_)(std::move(kind), std::move(target), std::move(args));
    }

private:
    std::shared_ptr<const Fn> fn_;
};

// Built once when the server starts; never changed afterwards.
struct DaemonState {
    std::string token;
    std::string name;
    DaemonHandler handler;
    PontalDaemonAuth user_token;
};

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
