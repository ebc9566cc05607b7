// One request on libcurl. Transfers run on a single driver thread (curl
// multi), so awaiting one never blocks a runtime worker however long the
// peer takes.
#include "engine/http_transport.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <charconv>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <strings.h>

namespace dovrin {

namespace asio = boost::asio;

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, CURLcode)>;

struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url, method;  // libcurl keeps pointers to these
    std::string request_body;
    std::string response_body;
    std::vector<std::string> locations;
    bool head_complete = false;  // a blank line ended the latest response head
    bool head_only = false;      // a HEAD request: the final response ends with its head
    int head_status = 0;         // the status line of the latest response head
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
        t->locations.clear();
        const auto blank = line.find(' ');
        t->head_status = 0;
        if (blank != std::string_view::npos)
            std::from_chars(line.data() + blank + 1, line.data() + line.size(), t->head_status);
    } else if (line == "\r\n" || line == "\n") {
        t->head_complete = true;
        // libcurl would wait for the body that the head announces; ending
        // the transfer here (a write error after a complete head) is how a
        // HEAD request that carries a body of its own gets its answer.
        if (t->head_only && t->head_status >= 200) return 0;
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        line.remove_prefix(9);
        auto http_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!line.empty() && http_space(line.front())) line.remove_prefix(1);
        while (!line.empty() && http_space(line.back())) line.remove_suffix(1);
        t->locations.emplace_back(line);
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
        // Each transfer is kept alive here until libcurl is done with it;
        // its easy handle carries the key (CURLOPT_PRIVATE).
        std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running;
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
                    running.emplace(t.get(), std::move(t));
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
                Transfer* done = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &done);
                if (auto it = running.find(done); it != running.end()) {
                    it->second->done->try_send(boost::system::error_code(), code);
                    running.erase(it);
                }
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Transfer>> incoming_;
};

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

// Sets up one transfer. Every transfer opens a connection of its own and
// closes it when done: a connection kept from an earlier call could have
// been closed by the peer meanwhile, and libcurl answers that by sending the
// request again on a new connection, so a POST could reach the back-end
// twice. With no reuse libcurl never re-sends anything by itself.
std::shared_ptr<Transfer> make_transfer(WireRequest& r) {
    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) return nullptr;
    CURL* e = t->easy;
    t->url = std::move(r.url);
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    // The URL is final: libcurl must not resolve dot segments in it again.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // No time-out of our own; curl's built-in connect limit is pushed out of the way.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // A proxy's answer to CONNECT is not the server's response: on_header
    // must never take its blank line for the end of the final head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // CURLOPT_NOBODY would keep a request body from being sent too.
    t->head_only = r.method == "HEAD";
    if (r.body) {
        t->request_body = std::move(*r.body);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        // Without a type of our own libcurl would claim a form.
        t->headers = curl_slist_append(t->headers, r.content_type ? ("Content-Type: " + *r.content_type).c_str()
                                                                  : "Content-Type:");
    }
    if (r.method == "GET" && !r.body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST" && r.body) {
        // POSTFIELDS already makes it a POST.
    } else {
        t->method = std::move(r.method);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
    if (r.authorization)
        t->headers = curl_slist_append(t->headers, ("Authorization: " + *r.authorization).c_str());
    t->headers = curl_slist_append(t->headers, "Accept: */*");
    t->headers = curl_slist_append(t->headers, "Expect:");  // never wait for 100-continue
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    return t;
}

}  // namespace

asio::awaitable<std::expected<WireResponse, WireFailure>> send_once(WireRequest request) {
    CurlDriver::get();  // curl_global_init before the first easy handle
    auto t = make_transfer(request);
    if (!t) co_return std::unexpected(WireFailure::build);
    CURL* e = t->easy;
    t->done = std::make_unique<DoneChannel>(co_await asio::this_coro::executor, 1);
    CurlDriver::get().submit(t);
    const CURLcode code = co_await t->done->async_receive(asio::use_awaitable);

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
        if (!(status != 0 && t->head_complete && is_body_read_failure(code)))
            co_return std::unexpected(WireFailure::send);
        t->response_body.clear();
    }
    WireResponse response;
    response.status = status;
    char* content_type = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        response.content_type = std::string(content_type);
    response.locations = std::move(t->locations);
    response.body = std::move(t->response_body);
    co_return response;
}

}  // namespace dovrin
