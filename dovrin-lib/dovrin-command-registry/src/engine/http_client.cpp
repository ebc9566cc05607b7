#include "engine/http_client.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace dovrin {

namespace asio = boost::asio;

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, CURLcode)>;

struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string request_body;
    std::string response_body;
    bool head_complete = false;  // a blank line ended the latest response head
    std::unique_ptr<DoneChannel> done;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->response_body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response head: a redirect's or an interim response's body
        // must not leak into the final one.
        t->head_complete = false;
        t->response_body.clear();
    } else if (line == "\r\n" || line == "\n") {
        t->head_complete = true;
    }
    return size * count;
}

// All transfers of the process go through one curl multi handle driven by
// this thread; the runtime's workers only wait on a channel. The handle's
// connection cache stays empty: every transfer forbids reuse.
class CurlDriver {
public:
    static CurlDriver& get() {
        static CurlDriver* driver = new CurlDriver();  // lives as long as the process
        return *driver;
    }

    void submit(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

private:
    CurlDriver() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::deque<std::shared_ptr<Transfer>> running;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                while (!incoming_.empty()) {
                    auto t = std::move(incoming_.front());
                    incoming_.pop_front();
                    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
                    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                        t->done->try_send(boost::system::error_code(), CURLE_FAILED_INIT);
                        continue;
                    }
                    running.push_back(std::move(t));
                }
            }
            int still = 0;
            curl_multi_perform(multi_, &still);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                const CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi_, easy);
                for (auto it = running.begin(); it != running.end(); ++it) {
                    if ((*it)->easy != easy) continue;
                    (*it)->done->try_send(boost::system::error_code(), code);
                    running.erase(it);
                    break;
                }
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Transfer>> incoming_;
};

struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
};

// What a browser-style URL parser does to the text before it parses it:
// leading and trailing C0 controls and blanks are trimmed, tabs and line
// breaks dropped, and blanks and the other controls left inside are
// percent-encoded. libcurl refuses those bytes outright, so a query such as
// "q=a b" would otherwise never be sent. Bytes above ASCII after the host are
// percent-encoded here too, in upper-case hex as URL serialisers write them
// (libcurl would use lower case); a host is left to libcurl's IDN handling.
std::string prepare_url_text(std::string_view url) {
    auto c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && c0_or_blank(url.front())) url.remove_prefix(1);
    while (!url.empty() && c0_or_blank(url.back())) url.remove_suffix(1);
    std::size_t after_host = std::string_view::npos;
    if (const auto authority = url.find("://"); authority != std::string_view::npos)
        after_host = url.find_first_of("/?#", authority + 3);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        const auto b = static_cast<unsigned char>(c);
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (b <= 0x20 || b == 0x7f || (b >= 0x80 && i >= after_host)) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

std::string url_scheme(const std::string& url) {
    UrlHandle h;
    if (curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    char* scheme = nullptr;
    if (curl_url_get(h.u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
    std::string out(scheme);
    curl_free(scheme);
    return out;
}

bool is_valid_header_value(std::string_view v) {
    for (char c : v) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
    }
    return true;
}

std::string for_url(std::string_view kind, const std::optional<std::string>& url) {
    std::string out(kind);
    if (url) out += " for url (" + *url + ")";
    return out;
}

std::optional<std::string> info_url(CURL* easy, CURLINFO what) {
    char* url = nullptr;
    if (curl_easy_getinfo(easy, what, &url) != CURLE_OK || !url) return std::nullopt;
    if (auto normal = normalize_url(url)) return normal;
    return std::string(url);
}

// Failures that can only happen once the response head is in: the body
// could not be read whole, which the caller treats as an empty body.
bool is_body_read_failure(CURLcode code) {
    switch (code) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_WRITE_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_OPERATION_TIMEDOUT:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<std::string> normalize_url(const std::string& url) {
    UrlHandle h;
    if (curl_url_set(h.u, CURLUPART_URL, prepare_url_text(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(h.u, CURLUPART_URL, &out, CURLU_NO_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

namespace {

// One request on the wire: a redirect gives the next one.
struct Hop {
    std::string method;
    std::string url;  // as normalize_url gives it
    std::optional<std::string> authorization;
    std::optional<std::string> body;  // sent with Content-Type: application/json
};

// Sets up one transfer. Every transfer opens a connection of its own and
// closes it when done: a connection kept from an earlier call could have
// been closed by the peer meanwhile, and libcurl answers that by sending the
// request again on a new connection, so a POST could reach the back-end
// twice. With no reuse libcurl never re-sends anything by itself.
std::shared_ptr<Transfer> make_transfer(const Hop& hop) {
    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) return nullptr;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // Redirects are followed by send_http, which applies the method and body
    // rules that browsers use; libcurl's own rules differ.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // No time-out of our own; curl's built-in connect limit is pushed out of the way.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

    if (hop.body) {
        t->request_body = *hop.body;
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
    }
    if (hop.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET" && !hop.body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "POST" && hop.body) {
        // POSTFIELDS already makes it a POST.
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.authorization)
        t->headers = curl_slist_append(t->headers, ("Authorization: " + *hop.authorization).c_str());
    t->headers = curl_slist_append(t->headers, "Accept: */*");
    t->headers = curl_slist_append(t->headers, "Expect:");  // never wait for 100-continue
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    return t;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port as libcurl reads them; the port filled in from the
// scheme when the URL names none.
std::string origin_of(const std::string& url) {
    UrlHandle h;
    if (curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    std::string out;
    for (auto [part, flags] : {std::pair{CURLUPART_SCHEME, 0u}, std::pair{CURLUPART_HOST, 0u},
                               std::pair{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
        char* text = nullptr;
        if (curl_url_get(h.u, part, &text, flags) == CURLUE_OK && text) out += text;
        curl_free(text);
        out += '\n';
    }
    return out;
}

// The request after a redirect, as browsers form it: 301 and 302 turn a
// POST into a GET, and 303 any method but GET and HEAD. The body goes with
// the method, and so does Content-Type, the only request-body header this
// client writes. Every other redirect keeps the method and the body
// together. The credential is kept only while the origin stays the same.
void follow_redirect(Hop& hop, long status, std::string next_url) {
    if (((status == 301 || status == 302) && hop.method == "POST") ||
        (status == 303 && hop.method != "GET" && hop.method != "HEAD")) {
        hop.method = "GET";
        hop.body.reset();
    }
    if (origin_of(hop.url) != origin_of(next_url)) hop.authorization.reset();
    hop.url = std::move(next_url);
}

}  // namespace

asio::awaitable<std::expected<HttpReply, std::string>> send_http(HttpCall call) {
    auto parsed = normalize_url(call.url);
    if (!parsed) co_return std::unexpected(std::string("builder error"));
    const std::string scheme = url_scheme(*parsed);
    if (scheme != "http" && scheme != "https") co_return std::unexpected(for_url("builder error", parsed));
    if (call.authorization && !is_valid_header_value(*call.authorization))
        co_return std::unexpected(std::string("builder error"));

    CurlDriver::get();  // curl_global_init before the first easy handle
    Hop hop{std::move(call.method), std::move(*parsed), std::move(call.authorization), std::move(call.json_body)};
    auto ex = co_await asio::this_coro::executor;
    for (long redirects = 0;; ++redirects) {
        auto t = make_transfer(hop);
        if (!t) co_return std::unexpected(for_url("builder error", hop.url));
        CURL* e = t->easy;
        t->done = std::make_unique<DoneChannel>(ex, 1);
        CurlDriver::get().submit(t);
        const CURLcode code = co_await t->done->async_receive(asio::use_awaitable);

        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK) {
            if (!(status != 0 && t->head_complete && is_body_read_failure(code)))
                co_return std::unexpected(for_url("error sending request", info_url(e, CURLINFO_EFFECTIVE_URL)));
            t->response_body.clear();
        }
        // libcurl resolves the Location against the request's URL even when
        // it does not follow it; none means there is nothing to follow.
        const auto next = is_redirect(status) ? info_url(e, CURLINFO_REDIRECT_URL) : std::nullopt;
        if (!next) {
            HttpReply reply;
            reply.status = status;
            char* content_type = nullptr;
            if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
                reply.content_type = std::string(content_type);
            reply.body = std::move(t->response_body);
            co_return reply;
        }
        const std::string next_scheme = url_scheme(*next);
        if (redirects == max_redirects || (next_scheme != "http" && next_scheme != "https"))
            co_return std::unexpected(for_url("error following redirect", next));
        follow_redirect(hop, status, std::move(*next));
    }
}

}  // namespace dovrin
