#pragma once
// The control server's fixed state, and the desktop side's handler that it holds.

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

}  // namespace dovrin
