#include "engine/http_client.h"

#include "engine/http_transport.h"
#include "engine/url.h"
#include "text/utf8.h"

#include <utility>

namespace dovrin {

namespace asio = boost::asio;

namespace {

bool is_valid_header_value(std::string_view v) {
    for (char c : v) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
    }
    return true;
}

std::string for_url(std::string_view kind, const Url& url) {
    return std::string(kind) + " for url (" + url.href() + ")";
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods whose requests are meant to carry content: without a body they
// still say "Content-Length: 0", and some servers refuse them (411) when
// they do not.
bool expects_content(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// One request of the call: a redirect gives the next one.
struct Hop {
    std::string method;
    Url url;
    std::optional<std::string> authorization;
    std::optional<std::string> body;  // sent with Content-Type: application/json
};

WireRequest wire_request(const Hop& hop) {
    WireRequest r{hop.method, hop.url.href(false), hop.authorization, std::nullopt, hop.body};
    if (hop.body) r.content_type = "application/json";
    else if (expects_content(hop.method)) r.body.emplace();
    return r;
}

// The request after a redirect, as browsers form it: 301 and 302 turn a
// POST into a GET, and 303 any method but GET and HEAD. The body goes with
// the method, and so does Content-Type, the only request-body header this
// client writes. Every other redirect keeps the method and the body
// together. The credential is kept only while the origin stays the same.
void follow_redirect(Hop& hop, long status, Url next) {
    if (((status == 301 || status == 302) && hop.method == "POST") ||
        (status == 303 && hop.method != "GET" && hop.method != "HEAD")) {
        hop.method = "GET";
        hop.body.reset();
    }
    if (!hop.url.same_origin(next)) hop.authorization.reset();
    hop.url = std::move(next);
}

}  // namespace

asio::awaitable<std::expected<HttpReply, std::string>> send_http(HttpCall call) {
    auto url = parse_url(call.url);
    if (!url) co_return std::unexpected(std::string("builder error"));
    if (!url->is_http()) co_return std::unexpected(for_url("builder error", *url));
    if (call.authorization && !is_valid_header_value(*call.authorization))
        co_return std::unexpected(std::string("builder error"));

    Hop hop{std::move(call.method), std::move(*url), std::move(call.authorization), std::move(call.json_body)};
    for (long redirects = 0;; ++redirects) {
        auto response = co_await send_once(wire_request(hop));
        if (!response) {
            const bool built = response.error() != WireFailure::build;
            co_return std::unexpected(for_url(built ? "error sending request" : "builder error", hop.url));
        }
        // A redirect without one Location to go to is the answer itself.
        if (!is_redirect(response->status) || response->locations.size() != 1)
            co_return HttpReply{response->status, std::move(response->content_type), std::move(response->body)};

        // The field's bytes are read as UTF-8, and the target inherits the
        // fragment of the URL it was reached from unless it names its own.
        auto next = parse_url(text::utf8_lossy(response->locations.front()), &hop.url);
        if (!next) co_return std::unexpected(std::string("error following redirect"));
        if (!next->fragment) next->fragment = hop.url.fragment;
        if (redirects == max_redirects || !next->is_http())
            co_return std::unexpected(for_url("error following redirect", *next));
        follow_redirect(hop, response->status, std::move(*next));
    }
}

}  // namespace dovrin
