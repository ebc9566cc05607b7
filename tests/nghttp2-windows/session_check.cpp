// Shows that the nghttp2 built for Windows works: a server session reads a
// client's connection preface and answers with its own SETTINGS, and refuses
// a preface that is not HTTP/2's.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct SessionDeleter {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
using Session = std::unique_ptr<nghttp2_session, SessionDeleter>;

Session server_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_server_new(&session, callbacks, nullptr);
    nghttp2_session_callbacks_del(callbacks);
    return rv == 0 ? Session(session) : nullptr;
}

int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

}  // namespace

int main() {
    // The 24-byte client magic, then an empty SETTINGS frame.
    constexpr std::string_view magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::uint8_t empty_settings[9] = {0, 0, 0, 0x04, 0, 0, 0, 0, 0};

    const auto* version = nghttp2_version(0);
    check(version && std::string_view(version->version_str) == NGHTTP2_VERSION, "library version " NGHTTP2_VERSION);

    auto session = server_session();
    check(session != nullptr, "nghttp2_session_server_new");
    if (!session) return 1;
    // A server speaks first with its own SETTINGS frame.
    check(nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, nullptr, 0) == 0, "server SETTINGS queued");
    auto rv = nghttp2_session_mem_recv(session.get(), reinterpret_cast<const std::uint8_t*>(magic.data()), magic.size());
    check(rv == static_cast<ssize_t>(magic.size()), "client magic accepted");
    rv = nghttp2_session_mem_recv(session.get(), empty_settings, sizeof empty_settings);
    check(rv == static_cast<ssize_t>(sizeof empty_settings), "client SETTINGS accepted");

    // Its SETTINGS go out first, then the acknowledgement of the client's;
    // each call hands over one frame.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> frames;  // type, flags
    const std::uint8_t* out = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session.get(), &out)) > 0;) {
        if (n >= 9) frames.emplace_back(out[3], out[4]);
    }
    check(!frames.empty() && frames[0] == std::pair<std::uint8_t, std::uint8_t>{NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE},
          "server SETTINGS sent first");
    check(frames.size() == 2 && frames[1] == std::pair<std::uint8_t, std::uint8_t>{NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK},
          "client SETTINGS acknowledged");

    auto other = server_session();
    constexpr std::string_view http1 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    rv = nghttp2_session_mem_recv(other.get(), reinterpret_cast<const std::uint8_t*>(http1.data()), http1.size());
    check(rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC, "HTTP/1.1 request refused as a bad preface");

    return failures == 0 ? 0 : 1;
}
