#include "daemon/handle_control.h"

#include "engine/api_http.h"
#include "json/json.h"

#include <cstdint>
#include <cstring>

namespace dovrin {

namespace {

ControlReply error_reply(unsigned status, std::string text) {
    return ControlReply{status, json::Value(json::Object{{"error", json::Value(std::move(text))}})};
}

}  // namespace

bool tokens_equal(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    // Touch every byte whatever the first difference, so the time taken says
    // nothing about how much of a guess was right.
    // Eight bytes a step keeps the forced memory round trip per step off the
    // path of every request.
    volatile std::uint64_t diff = 0;
    std::size_t i = 0;
    for (; i + 8 <= expected.size(); i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, given.data() + i, 8);
        std::memcpy(&b, expected.data() + i, 8);
        diff = diff | (a ^ b);
    }
    for (; i < expected.size(); ++i)
        diff = diff | static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}

boost::asio::awaitable<ControlReply> handle_control(std::shared_ptr<const DaemonState> state, ControlReq request) {
    if (!tokens_equal(request.token, state->token)) co_return error_reply(401, "bad token");

    if (request.kind != "api") {
        auto result = co_await state->handler(std::move(request.kind), std::move(request.target),
                                              std::move(request.args));
        if (!result) co_return error_reply(400, std::move(result.error()));
        co_return ControlReply{200, std::move(*result)};
    }

    // The credential is copied under the read lock, which is released before
    // anything is awaited.
    auto stored = state->user_token.read();
    if (!stored || !*stored) co_return error_reply(400, std::string(not_signed_in_text));
    ApiCallContext context{std::move((*stored)->api_base), std::move((*stored)->token)};
    stored = {};

    auto result = co_await forward_api_request(std::move(context), std::move(request.method),
                                               std::move(request.path), std::move(request.body));
    if (!result) co_return error_reply(400, std::move(result.error()));
    co_return ControlReply{200, std::move(*result)};
}

}  // namespace dovrin
