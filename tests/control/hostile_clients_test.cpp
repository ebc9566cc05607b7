// The control server against clients that do not play fair: requests framed
// to smuggle a second one, endless chunk metadata, HTTP/2 peers that stall or
// pile up bodies, and a process short of descriptors. Raw sockets throughout;
// the harness runs with short time-outs where they are waited for.
#include "stub_backend.h"
#include "support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace dovrin::test {
namespace {

using namespace std::chrono_literals;

std::string emit_body(const std::string& token, const std::string& target) {
    return R"({"token":")" + token + R"(","kind":"emit","target":")" + target + R"(","args":1})";
}

std::string post(const std::string& body, const std::string& extra_headers = "") {
    return "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- HTTP/1.1 ----------------------------------------------------------------

// A request whose body length cannot be read from Transfer-Encoding is
// refused and the connection closed: the body, itself a whole request, is
// never run.
TEST(Http1Framing, TransferEncodingOtherThanChunkedIsRefusedAndNeverSmuggles) {
    Harness harness;
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const std::string smuggled = post(emit_body(harness.token(), "SMUGGLED"));
    const std::string good = emit_body(harness.token(), "framed");
    char size[16];
    std::snprintf(size, sizeof size, "%zx", good.size());
    const std::string chunked_good = std::string(size) + "\r\n" + good + "\r\n0\r\n\r\n";
    const std::string head = "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";

    struct Case {
        const char* what;
        std::string fields;  // the Transfer-Encoding lines (and others) of the head
        std::string body;
        std::string status;  // of the one reply
    };
    const Case cases[] = {
        {"gzip", "Transfer-Encoding: gzip\r\n", smuggled, "400"},
        {"identity", "Transfer-Encoding: identity\r\n", smuggled, "400"},
        {"xchunked", "Transfer-Encoding: xchunked\r\n", smuggled, "400"},
        {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", smuggled, "400"},
        {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", smuggled, "400"},
        {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked_good + smuggled, "400"},
        {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", smuggled, "400"},
        {"empty value", "Transfer-Encoding: \r\n", smuggled, "400"},
        {"repeated lines, gzip last", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", smuggled, "400"},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_good + smuggled, "501"},
        {"repeated lines, chunked last", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         chunked_good + smuggled, "501"},
        {"odd case and blanks", "Transfer-Encoding: \tGZip ,  ChUnKeD \r\n", chunked_good + smuggled, "501"},
        {"with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked_good + smuggled, "400"},
        {"chunked in odd case", "Transfer-Encoding:  CHUNKED\t\r\nConnection: close\r\n", chunked_good, "200"},
    };
    for (const auto& c : cases) {
        const std::string got = raw_exchange(harness.port(), head + c.fields + "\r\n" + c.body, 3s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.what << ": " << got.substr(0, 300);
        EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << c.what << ": " << got;
        EXPECT_TRUE(got.ends_with("<closed>")) << c.what << ": " << got;
    }
    // Only the one honestly framed request raised its event.
    harness.wait_out_lines(2, 500ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(harness.out().find("SMUGGLED"), std::string::npos) << harness.out();
    EXPECT_EQ(count_of(harness.out(), R"("event":"framed")"), 1u) << harness.out();
}

// Chunk extensions and trailers are held only up to a few KiB.
TEST(Http1Framing, EndlessChunkMetadataIsRefused) {
    Harness harness;
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const std::string good = emit_body(harness.token(), "t");
    char size[16];
    std::snprintf(size, sizeof size, "%zx", good.size());
    const std::string head =
        "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    const std::string endless(1 << 20, 'b');
    struct Case {
        const char* what;
        std::string body;
        std::string reply_starts;
    };
    const Case cases[] = {
        {"small extension and trailer",
         std::string(size) + ";a=b;c=\"d\"\r\n" + good + "\r\n0;e=f\r\nX-Trailer: 1\r\n\r\n", "HTTP/1.1 200"},
        {"endless extension", "1;a=" + endless, "HTTP/1.1 400"},
        {"endless extension of the last chunk", std::string(size) + "\r\n" + good + "\r\n0;a=" + endless,
         "HTTP/1.1 400"},
        {"endless trailer", std::string(size) + "\r\n" + good + "\r\n0\r\nX-Trailer: " + endless, "HTTP/1.1 400"},
        {"endless run of trailers", std::string(size) + "\r\n" + good + "\r\n0\r\n" + [] {
             std::string many;
             while (many.size() < (1 << 20)) many += "X-T: 1\r\n";
             return many;
         }(),
         "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        const std::string got = raw_exchange(harness.port(), head + c.body, 5s);
        EXPECT_TRUE(got.starts_with(c.reply_starts)) << c.what << ": " << got.substr(0, 300);
        EXPECT_TRUE(got.ends_with("<closed>")) << c.what;
    }
    EXPECT_TRUE(harness.running());
}

// A line ended by a lone LF gets one answer, 400 and close, however the
// bytes arrive: whole, split anywhere, or byte by byte; heads and chunk
// lines alike. LFs inside a body are no line ends and change nothing.
TEST(Http1Framing, LoneLineFeedsGetOneAnswerHoweverTheBytesArrive) {
    Harness harness{{"--timeouts-ms", "1000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const std::string body = emit_body(harness.token(), "lf");
    const std::string length = std::to_string(body.size());
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::string chunked_head =
        "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    std::string body_with_lfs = body;
    body_with_lfs.insert(1, "\n");
    body_with_lfs.insert(body_with_lfs.size() - 1, "\n\n");
    char lf_size[16];
    std::snprintf(lf_size, sizeof lf_size, "%zx", body_with_lfs.size());
    const std::string unreadable = "Failed to buffer the request body: bad line ending";

    struct Case {
        const char* what;
        std::string bytes;
        std::string status_line;
        std::string body;  // of the reply
    };
    const Case cases[] = {
        {"head of lone LFs",
         "POST /control HTTP/1.1\nHost: x\nContent-Type: application/json\nContent-Length: " + length + "\n\n" + body,
         "HTTP/1.1 400 Bad Request", ""},
        {"request line", "POST /control HTTP/1.1\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" + body,
         "HTTP/1.1 400 Bad Request", ""},
        {"one field line", "POST /control HTTP/1.1\r\nHost: x\nContent-Length: " + length + "\r\n\r\n" + body,
         "HTTP/1.1 400 Bad Request", ""},
        {"chunk-size line", chunked_head + size + "\n" + body + "\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
         unreadable},
        {"chunk data", chunked_head + size + "\r\n" + body + "\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", unreadable},
        {"last chunk", chunked_head + size + "\r\n" + body + "\r\n0\n\r\n", "HTTP/1.1 400 Bad Request", unreadable},
        {"trailer", chunked_head + size + "\r\n" + body + "\r\n0\r\nX-T: 1\n\r\n", "HTTP/1.1 400 Bad Request",
         unreadable},
        {"LFs in a chunked body", chunked_head + lf_size + "\r\n" + body_with_lfs + "\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK", R"({"ok":true})"},
    };
    for (const auto& c : cases) {
        const std::string whole = raw_exchange(harness.port(), c.bytes, 3s);
        EXPECT_TRUE(whole.starts_with(c.status_line + "\r\n")) << c.what << ": " << whole;
        EXPECT_TRUE(whole.ends_with("\r\n\r\n" + c.body + "<closed>")) << c.what << ": " << whole;
        std::vector<std::string> bytes;
        for (char ch : c.bytes) bytes.emplace_back(1, ch);
        EXPECT_EQ(raw_exchange_parts(harness.port(), bytes, 3s), whole) << c.what << ", byte by byte";
        for (std::size_t at = 1; at < c.bytes.size(); ++at) {
            const std::string got = raw_exchange_parts(harness.port(), {c.bytes.substr(0, at), c.bytes.substr(at)}, 3s);
            if (got != whole) {
                ADD_FAILURE() << c.what << ", split at " << at << ": " << got;
                break;
            }
        }
    }
}

// A head, a chunk-size line or a trailer is judged once it is whole,
// whatever part of it came first: a bad field line in a head that never
// ends gets no answer (the connection ends at the time-out), the same head
// ended gets 400; a chunk's end that is no CRLF is refused by its line, and
// that line ends with a lone LF. The same in every form.
TEST(Http1Framing, LinesAreJudgedWhenWhole) {
    Harness harness{{"--timeouts-ms", "1000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    using namespace std::string_literals;
    const std::string unfinished = "POST /control HTTP/1.1\r\nHost: x\r\nContent-Length:\0\0\0@\r\n"s;
    const std::string chunked =
        "POST /control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\0\0XYZ\nmore\r\n0\r\n\r\n"s;
    const struct {
        const char* what;
        std::string bytes;
        std::vector<std::size_t> splits;
        std::string reply;
    } cases[] = {
        {"unfinished head", unfinished, {7, 40, unfinished.size() - 2}, "<closed>"},
        {"finished head", unfinished + "\r\n", {7, 40, unfinished.size()},
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n<closed>"},
        {"chunk end", chunked, {chunked.find("hello") + 6, chunked.find("XYZ") + 2, chunked.find("XYZ") + 3},
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: 50\r\n\r\nFailed to buffer the request body: bad line ending<closed>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw_exchange(harness.port(), c.bytes, 3s), c.reply) << c.what << ", whole";
        for (std::size_t at : c.splits)
            EXPECT_EQ(raw_exchange_parts(harness.port(), {c.bytes.substr(0, at), c.bytes.substr(at)}, 3s), c.reply)
                << c.what << ", split at " << at;
    }
}

// "close" on any Connection line ends the connection after the reply: all
// the lines are one list. The request after it is never run.
TEST(Http1Framing, EveryConnectionLineCounts) {
    Harness harness{{"--timeouts-ms", "1000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const std::string body = emit_body(harness.token(), "first");
    const std::string then = post(emit_body(harness.token(), "PIPELINED"));
    struct Case {
        const char* what;
        std::string version;
        std::string fields;
        std::size_t replies;
    };
    const Case cases[] = {
        {"keep-alive, then close", "1.1", "Connection: keep-alive\r\nConnection: close\r\n", 1},
        {"other token, then close", "1.1", "Connection: te\r\nConnection: close\r\n", 1},
        {"close in a list", "1.1", "Connection: te, close\r\n", 1},
        {"HTTP/1.0, keep-alive then close", "1.0", "Connection: keep-alive\r\nConnection: close\r\n", 1},
        {"HTTP/1.0, keep-alive on a second line", "1.0", "Connection: te\r\nConnection: Keep-Alive\r\n", 2},
        {"HTTP/1.1, no close", "1.1", "Connection: te\r\nConnection: keep-alive\r\n", 2},
    };
    for (const auto& c : cases) {
        const std::string first = "POST /control HTTP/" + c.version +
                                  "\r\nHost: x\r\nContent-Type: application/json\r\n" + c.fields +
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const std::string got = raw_exchange(harness.port(), first + then, 3s);
        EXPECT_EQ(count_of(got, " 200 OK\r\n"), c.replies) << c.what << ": " << got;
        EXPECT_TRUE(got.ends_with("<closed>")) << c.what;
    }
    harness.wait_out_lines(8, 1s);
    EXPECT_EQ(count_of(harness.out(), "PIPELINED"), 2u) << harness.out();
}

// The head (request line, every field line and the empty line that ends it)
// has one limit, judged on its bytes before any of it is parsed: the same
// answer whole, in 1 KiB pieces or split near its end, wherever its long
// parts are. A lone LF is looked for only within the limit.
TEST(Http1Heads, OneLimitForTheWholeHeadHoweverItArrives) {
    Harness harness{{"--timeouts-ms", "2000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    constexpr std::size_t limit = 64 * 1024;
    // A GET to a path that is not served: 404 when the head is taken.
    auto head_of = [](std::size_t target_pad, std::size_t field_pad, const std::string& tail = "") {
        return "GET /" + std::string(target_pad, 'a') + " HTTP/1.1\r\nHost: x\r\nX-Pad: " +
               std::string(field_pad, 'b') + "\r\n" + tail + "\r\n";
    };
    auto sized = [&](std::size_t total, const std::string& tail = "") {
        const std::string base = head_of(0, 0, tail);
        return head_of(0, total - base.size(), tail);
    };
    const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
                                  "Content-Length: 0\r\n\r\n<closed>";
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n<closed>";
    struct Case {
        const char* what;
        std::string head;
        std::string reply;
    };
    const Case cases[] = {
        {"long target and long field (70,036 bytes)", head_of(30000, 40000), too_large},
        {"one byte over", sized(limit + 1), too_large},
        {"four bytes over", sized(limit + 4), too_large},
        {"120 KB", head_of(0, 120000), too_large},
        {"long target alone", head_of(limit, 0), too_large},
        {"at the limit", sized(limit), not_found},
        {"a bad field past the limit", sized(limit + 100, "no colon here\r\n"), too_large},
        {"a lone LF past the limit", head_of(0, limit) + "X-A: 1\nX-B: 2\r\n\r\n", too_large},
        {"a lone LF within the limit", "GET / HTTP/1.1\r\nX-A: 1\nHost: x\r\nX-Pad: " + std::string(limit, 'c') + "\r\n\r\n",
         bad},
    };
    for (const auto& c : cases) {
        // A 404 leaves the connection open: the reply is what came before the wait ended.
        const std::string whole = raw_exchange(harness.port(), c.head, 1500ms);
        EXPECT_EQ(whole, c.reply) << c.what << " (" << c.head.size() << " bytes), whole";
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < c.head.size(); at += 1024) pieces.push_back(c.head.substr(at, 1024));
        EXPECT_EQ(raw_exchange_parts(harness.port(), pieces, 1500ms), c.reply) << c.what << ", in 1 KiB pieces";
        for (std::size_t back : {1u, 3u, 5u, 100u}) {
            const std::size_t at = c.head.size() - back;
            EXPECT_EQ(raw_exchange_parts(harness.port(), {c.head.substr(0, at), c.head.substr(at)}, 1500ms), c.reply)
                << c.what << ", split " << back << " bytes before its end";
        }
    }
}

// Small points of HTTP/1.1 framing: a 1.0 client gets no interim 100
// reply, Host is required once in 1.1 and never allowed twice, and empty
// lines before a request line are skipped.
TEST(Http1Requests, ExpectationsHostAndLeadingEmptyLines) {
    Harness harness{{"--timeouts-ms", "1000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const std::string body = emit_body(harness.token(), "small");
    auto request = [&](const std::string& version, const std::string& fields) {
        return "POST /control HTTP/" + version + "\r\n" + fields + "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    const std::string ok11 = "HTTP/1.1 200 OK\r\n", ok10 = "HTTP/1.0 200 OK\r\n";
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n<closed>";
    struct Case {
        const char* what;
        std::string bytes;
        std::string reply_starts;
        std::size_t replies;
    };
    const Case cases[] = {
        {"HTTP/1.0 expecting 100-continue", request("1.0", "Host: x\r\nExpect: 100-continue\r\n"), ok10, 1},
        {"HTTP/1.1 expecting 100-continue", request("1.1", "Host: x\r\nExpect: 100-continue\r\n"),
         "HTTP/1.1 100 Continue\r\n\r\n" + ok11, 2},
        {"HTTP/1.1 without Host", request("1.1", ""), bad, 1},
        {"HTTP/1.1 with two Host lines", request("1.1", "Host: x\r\nHost: y\r\n"), bad, 1},
        {"HTTP/1.1 with two Host lines, same value", request("1.1", "Host: x\r\nHost: x\r\n"), bad, 1},
        {"HTTP/1.0 without Host", request("1.0", ""), ok10, 1},
        {"HTTP/1.0 with two Host lines", request("1.0", "Host: x\r\nHost: y\r\n"),
         "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n<closed>", 1},
        {"an empty line first", "\r\n" + request("1.1", "Host: x\r\n"), ok11, 1},
        {"two empty lines first", "\r\n\r\n" + request("1.1", "Host: x\r\n"), ok11, 1},
        {"an empty line after a body", post(body) + "\r\n" + request("1.1", "Host: x\r\n"), ok11, 2},
        {"a lone LF first", "\n" + request("1.1", "Host: x\r\n"), bad, 1},
    };
    for (const auto& c : cases) {
        const std::string whole = raw_exchange(harness.port(), c.bytes, 3s);
        EXPECT_TRUE(whole.starts_with(c.reply_starts)) << c.what << ": " << whole;
        EXPECT_EQ(count_of(whole, "HTTP/1."), c.replies) << c.what << ": " << whole;
        EXPECT_TRUE(whole.ends_with("<closed>")) << c.what << ": " << whole;
        EXPECT_EQ(raw_exchange_parts(harness.port(), {c.bytes.substr(0, 1), c.bytes.substr(1, 2), c.bytes.substr(3)}, 3s),
                  whole)
            << c.what << ", split";
    }
}

// ---- HTTP/2, spoken frame by frame -------------------------------------------

struct Frame {
    std::uint8_t type = 0, flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

constexpr std::uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, GOAWAY = 7, WINDOW_UPDATE = 8;
constexpr std::uint8_t END_STREAM = 1, END_HEADERS = 4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string out;
    const auto n = payload.size();
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
    return out + payload;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// A header block of literal fields without indexing (no Huffman coding).
std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        out += '\0';
        out += static_cast<char>(name.size());
        out += name;
        out += static_cast<char>(value.size());
        out += value;
    }
    return out;
}

std::string request_headers(std::uint32_t stream, bool end_stream) {
    return frame(HEADERS, END_HEADERS | (end_stream ? END_STREAM : 0), stream,
                 header_block({{":method", "POST"},
                               {":scheme", "http"},
                               {":path", "/control"},
                               {":authority", "x"},
                               {"content-type", "application/json"}}));
}

const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class H2Client {
public:
    explicit H2Client(int port) : fd_(connect_to(port)) {}
    ~H2Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool send(const std::string& bytes) { return send_all(fd_, bytes); }

    // Frames that arrive within `wait`; stops early when `until` says so or
    // the server closes.
    std::vector<Frame> read(std::chrono::milliseconds wait, const std::function<bool(const Frame&)>& until = nullptr) {
        std::vector<Frame> frames;
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            while (buffer_.size() >= 9) {
                const std::size_t n = (static_cast<unsigned char>(buffer_[0]) << 16) |
                                      (static_cast<unsigned char>(buffer_[1]) << 8) |
                                      static_cast<unsigned char>(buffer_[2]);
                if (buffer_.size() < 9 + n) break;
                Frame f{static_cast<std::uint8_t>(buffer_[3]), static_cast<std::uint8_t>(buffer_[4]),
                        be32(buffer_, 5) & 0x7fffffffu, buffer_.substr(9, n)};
                buffer_.erase(0, 9 + n);
                frames.push_back(f);
                if (until && until(f)) return frames;
            }
            if (closed_) return frames;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return frames;
            std::array<char, 65536> chunk;
            const auto got = ::recv(fd_, chunk.data(), chunk.size(), 0);
            if (got <= 0) {
                closed_ = true;
                return frames;
            }
            buffer_.append(chunk.data(), static_cast<std::size_t>(got));
        }
    }
    [[nodiscard]] bool closed() const { return closed_; }

private:
    int fd_;
    std::string buffer_;
    bool closed_ = false;
};

bool has(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream) {
    for (const auto& f : frames)
        if (f.type == type && f.stream == stream) return true;
    return false;
}

class Http2Limits : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness.wait_started()) << harness.err(); }
    Harness harness{{"--timeouts-ms", "1000"}};
};

TEST_F(Http2Limits, ConnectionWithoutStreamsGetsGoawayAndIsClosed) {
    H2Client client(harness.port());
    client.send(preface + frame(SETTINGS, 0, 0, ""));
    const auto frames = client.read(6s);
    EXPECT_TRUE(has(frames, GOAWAY, 0));
    EXPECT_TRUE(client.closed());
}

TEST_F(Http2Limits, StreamWhoseBodyStopsIsReset) {
    H2Client client(harness.port());
    client.send(preface + frame(SETTINGS, 0, 0, "") + request_headers(1, false) + frame(DATA, 0, 1, "{\"tok"));
    const auto frames = client.read(6s, [](const Frame& f) { return f.type == GOAWAY; });
    EXPECT_TRUE(has(frames, RST_STREAM, 1));
    // With the stream gone the connection is idle, and is closed in turn.
    EXPECT_TRUE(has(frames, GOAWAY, 0));
}

TEST_F(Http2Limits, ReplyToAPeerWithAZeroWindowIsReset) {
    H2Client client(harness.port());
    // SETTINGS_INITIAL_WINDOW_SIZE = 0: the reply's body can never be sent.
    const std::string zero_window{"\x00\x04\x00\x00\x00\x00", 6};
    const std::string body = emit_body(harness.token(), "t");
    client.send(preface + frame(SETTINGS, 0, 0, zero_window) + request_headers(1, false) +
                frame(DATA, END_STREAM, 1, body));
    const auto frames = client.read(6s, [](const Frame& f) { return f.type == RST_STREAM; });
    EXPECT_TRUE(has(frames, HEADERS, 1));
    EXPECT_FALSE(has(frames, DATA, 1));
    EXPECT_TRUE(has(frames, RST_STREAM, 1));
}

// Frames that carry no body byte are no progress: a stream that gets only
// those is reset like any other that stalls.
TEST_F(Http2Limits, FramesWithoutBodyBytesDoNotKeepAStreamOpen) {
    struct Case {
        const char* what;
        std::string frame;
    };
    const Case cases[] = {
        {"WINDOW_UPDATE", frame(WINDOW_UPDATE, 0, 1, std::string("\x00\x00\x00\x01", 4))},
        {"PRIORITY", frame(2, 0, 1, std::string("\x00\x00\x00\x00\x10", 5))},
        {"empty DATA", frame(DATA, 0, 1, "")},
    };
    for (const auto& c : cases) {
        H2Client client(harness.port());
        client.send(preface + frame(SETTINGS, 0, 0, "") + request_headers(1, false));
        bool reset = false;
        for (int i = 0; i < 10 && !reset && !client.closed(); ++i) {
            client.send(c.frame);
            reset = has(client.read(400ms, [](const Frame& f) { return f.type == RST_STREAM; }), RST_STREAM, 1);
        }
        EXPECT_TRUE(reset) << c.what;
    }
}

// HPACK's integer with a prefix of `bits` bits, the first byte's high bits
// taken from `flags`.
std::string hpack_integer(std::uint8_t flags, int bits, std::size_t value) {
    std::string out;
    const std::size_t max = (1u << bits) - 1;
    if (value < max) return std::string(1, static_cast<char>(flags | value));
    out += static_cast<char>(flags | max);
    value -= max;
    while (value >= 128) {
        out += static_cast<char>(0x80 | (value & 0x7f));
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

// Literal fields without indexing, of any length, no Huffman coding.
std::string long_header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields)
        out += std::string(1, '\0') + hpack_integer(0, 7, name.size()) + name + hpack_integer(0, 7, value.size()) + value;
    return out;
}

// A header block in a HEADERS frame and as many CONTINUATION frames as its
// size needs.
std::string headers_frames(std::uint32_t stream, bool end_stream, const std::string& block) {
    constexpr std::uint8_t CONTINUATION = 9;
    std::string out;
    for (std::size_t at = 0; at == 0 || at < block.size(); at += 16384) {
        const bool last = at + 16384 >= block.size();
        const std::uint8_t type = at == 0 ? HEADERS : CONTINUATION;
        const std::uint8_t flags = (last ? END_HEADERS : 0) | (at == 0 && end_stream ? END_STREAM : 0);
        out += frame(type, flags, stream, block.substr(at, 16384));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> post_fields(std::optional<std::size_t> length = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> fields{{":method", "POST"},
                                                            {":scheme", "http"},
                                                            {":path", "/control"},
                                                            {":authority", "x"},
                                                            {"content-type", "application/json"}};
    if (length) fields.emplace_back("content-length", std::to_string(*length));
    return fields;
}

// The status of a reply's HEADERS frame, the first on its connection to
// carry that status: ":status" is its first field, either indexed in the
// static table (0x88 for 200, 0x8d for 404, ...) or a literal with the name
// indexed (0x48, 0x08, 0x18) and three digits, raw or Huffman-coded.
std::string status_of(const Frame& f) {
    if (f.payload.size() < 1) return "";
    const auto first = static_cast<unsigned char>(f.payload[0]);
    static const std::map<unsigned char, std::string> indexed{{0x88, "200"}, {0x89, "204"}, {0x8a, "206"},
                                                              {0x8b, "304"}, {0x8c, "400"}, {0x8d, "404"},
                                                              {0x8e, "500"}};
    if (auto it = indexed.find(first); it != indexed.end()) return it->second;
    if ((first != 0x48 && first != 0x08 && first != 0x18) || f.payload.size() < 2) return "?";
    const auto length_byte = static_cast<unsigned char>(f.payload[1]);
    const std::size_t length = length_byte & 0x7f;
    if (f.payload.size() < 2 + length) return "?";
    const std::string value = f.payload.substr(2, length);
    if (!(length_byte & 0x80)) return value;
    // Huffman: "0"-"2" are 00000-00010, "3"-"9" are 011001-011111; the
    // padding is all ones.
    std::string digits;
    std::uint64_t bits = 0;
    int count = 0;
    for (unsigned char c : value) {
        bits = (bits << 8) | c;
        count += 8;
    }
    while (count >= 5) {
        const auto top2 = (bits >> (count - 2)) & 3;
        if (top2 == 0) {
            digits += static_cast<char>('0' + ((bits >> (count - 5)) & 0x1f));
            count -= 5;
        } else if (top2 == 1 && count >= 6) {
            digits += static_cast<char>('0' + ((bits >> (count - 6)) & 0x3f) - 0x19 + 3);
            count -= 6;
        } else {
            break;
        }
    }
    return digits;
}

std::int64_t reset_code(const std::vector<Frame>& frames, std::uint32_t id) {
    for (const auto& f : frames)
        if (f.type == RST_STREAM && f.stream == id) return be32(f.payload, 0);
    return -1;
}

std::string describe(const std::vector<Frame>& frames) {
    std::string out;
    for (const auto& f : frames) out += std::to_string(f.type) + "/" + std::to_string(f.stream) + " ";
    return out;
}

// The server says how large a header list it takes, and answers a stream
// whose list is larger with 431, however its fields are split: the
// connection and its other streams go on.
TEST(Http2Headers, AListOverTheLimitGets431AndOtherStreamsGoOn) {
    Harness harness;
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    H2Client first(harness.port());
    first.send(preface + frame(SETTINGS, 0, 0, ""));
    const auto settings = first.read(2s, [](const Frame& f) { return f.type == SETTINGS; });
    ASSERT_FALSE(settings.empty());
    std::map<std::uint16_t, std::uint32_t> advertised;
    for (std::size_t at = 0; at + 6 <= settings.back().payload.size(); at += 6)
        advertised[static_cast<std::uint16_t>((static_cast<unsigned char>(settings.back().payload[at]) << 8) |
                                              static_cast<unsigned char>(settings.back().payload[at + 1]))] =
            be32(settings.back().payload, at + 2);
    EXPECT_EQ(advertised[6], 65536u);  // SETTINGS_MAX_HEADER_LIST_SIZE

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> extra;
    };
    const Case cases[] = {
        {"two fields of 40,000 bytes", {{"x-a", std::string(40000, 'a')}, {"x-b", std::string(40000, 'b')}}},
        {"one field just under 64 KiB and a small one", {{"x-a", std::string(65500, 'a')}, {"x-b", "b"}}},
        {"many small fields", std::vector<std::pair<std::string, std::string>>(2100, {"x-c", "c"})},
    };
    for (const auto& c : cases) {
        // A connection each, so that each reply's status is sent whole.
        H2Client client(harness.port());
        client.send(preface + frame(SETTINGS, 0, 0, ""));
        auto fields = post_fields();
        fields.insert(fields.end(), c.extra.begin(), c.extra.end());
        const std::uint32_t big = 1, small = 3;
        ASSERT_TRUE(client.send(headers_frames(big, true, long_header_block(fields)) +
                                request_headers(small, false) +
                                frame(DATA, END_STREAM, small, emit_body(harness.token(), "beside"))));
        std::map<std::uint32_t, std::string> status;
        const auto frames = client.read(5s, [&](const Frame& f) {
            if (f.type == HEADERS) status[f.stream] = status_of(f);
            return status.size() == 2;
        });
        EXPECT_EQ(status[big], "431") << c.what << ": " << describe(frames);
        EXPECT_EQ(status[small], "200") << c.what << ": " << describe(frames);
        EXPECT_FALSE(has(frames, GOAWAY, 0)) << c.what;
        EXPECT_EQ(reset_code(frames, big), -1) << c.what;
        EXPECT_FALSE(client.closed()) << c.what;
    }
}

// Bodies held by slow handlers never keep other streams' bodies out: a
// stream opened before them and one opened after them send their bodies
// and are answered while the slow calls still run.
TEST(Http2Window, BodiesWithSlowHandlersDoNotHoldOthersBack) {
    StubBackend stub;
    Harness harness{{"--token", "tok-1", "--api-base", stub.base() + "//", "--timeouts-ms", "3000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const std::string token = harness.token();
    // 64 bodies of one initial stream window each: 4 MiB held by calls that
    // are answered after 4 s.
    std::string slow = R"({"token":")" + token + R"(","kind":"api","method":"GET","path":"slow/4000"})";
    slow.resize(65535, ' ');
    H2Client client(harness.port());
    client.send(preface + frame(SETTINGS, 0, 0, ""));
    const std::uint32_t early = 1, late = 131;
    std::string bytes = request_headers(early, false);
    for (std::uint32_t id = 3; id < 131; id += 2) {
        bytes += request_headers(id, false);
        for (std::size_t at = 0; at < slow.size(); at += 16384) {
            const auto part = slow.substr(at, 16384);
            bytes += frame(DATA, at + part.size() == slow.size() ? END_STREAM : 0, id, part);
        }
    }
    bytes += frame(DATA, END_STREAM, early, emit_body(token, "early")) + request_headers(late, false) +
             frame(DATA, END_STREAM, late, emit_body(token, "late"));
    ASSERT_TRUE(client.send(bytes));
    std::vector<Frame> seen;
    bool early_answered = false, late_answered = false;
    for (const auto& f : client.read(3s, [&](const Frame& f) {
             early_answered = early_answered || (f.type == HEADERS && f.stream == early);
             late_answered = late_answered || (f.type == HEADERS && f.stream == late);
             return early_answered && late_answered;
         }))
        seen.push_back(f);
    EXPECT_TRUE(early_answered) << describe(seen);
    EXPECT_TRUE(late_answered) << describe(seen);
    EXPECT_FALSE(has(seen, HEADERS, 3)) << "the slow calls answered too soon: " << describe(seen);
    EXPECT_EQ(reset_code(seen, early), -1);
    EXPECT_EQ(reset_code(seen, late), -1);
    // The slow calls are answered in their time.
    for (const auto& f : client.read(8s, [&](const Frame& f) { return f.type == HEADERS && f.stream == 129; }))
        seen.push_back(f);
    EXPECT_TRUE(has(seen, HEADERS, 129)) << describe(seen);
}

// Several large uploads at once on one connection, as a real client sends
// them: every one is answered.
TEST(Http2Uploads, ConcurrentLargeBodiesAreAllAnswered) {
    Harness harness{{"--timeouts-ms", "2000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    TempDir dir;
    std::string body = emit_body(harness.token(), "upload");
    body.resize(1'500'000, ' ');
    write_text(dir.path / "body.json", body);
    for (int streams : {3, 5}) {
        const std::string out =
            run("timeout 30 nghttp -n -v -m " + std::to_string(streams) + " -d " +
                shell_quote((dir.path / "body.json").string()) + " -H 'content-type: application/json' " +
                "http://127.0.0.1:" + std::to_string(harness.port()) + "/control 2>&1");
        EXPECT_EQ(count_of(out, ":status: 200"), static_cast<std::size_t>(streams))
            << streams << " streams: " << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    }
}

// The same with hand-made frames and no declared length: three bodies of
// 1.5 MB sent a frame at a time in turn, as far as the windows let them.
// No body's bytes wait on another body's answer.
TEST(Http2Uploads, InterleavedBodiesWithoutLengthsAreAllAnswered) {
    Harness harness{{"--timeouts-ms", "2000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    H2Client client(harness.port());
    client.send(preface + frame(SETTINGS, 0, 0, ""));
    const std::vector<std::uint32_t> streams{1, 3, 5};
    std::string body = emit_body(harness.token(), "interleaved");
    body.resize(1'500'000, ' ');
    std::int64_t connection_window = 65535;
    std::map<std::uint32_t, std::int64_t> window;
    std::map<std::uint32_t, std::size_t> sent;
    std::map<std::uint32_t, std::string> status;
    for (auto id : streams) {
        client.send(request_headers(id, false));
        window[id] = 65535;
    }
    for (int quiet = 0; quiet < 10 && status.size() < streams.size();) {
        bool progressed = false;
        for (auto id : streams) {
            const auto room = std::min<std::int64_t>(
                {connection_window, window[id], 16384, static_cast<std::int64_t>(body.size() - sent[id])});
            if (room <= 0) continue;
            const bool last = sent[id] + static_cast<std::size_t>(room) == body.size();
            ASSERT_TRUE(client.send(frame(DATA, last ? END_STREAM : 0, id, body.substr(sent[id], room))));
            connection_window -= room;
            window[id] -= room;
            sent[id] += static_cast<std::size_t>(room);
            progressed = true;
        }
        for (const auto& f : client.read(progressed ? 0ms : 300ms)) {
            if (f.type == WINDOW_UPDATE) {
                const auto inc = be32(f.payload, 0) & 0x7fffffffu;
                if (f.stream == 0) connection_window += inc;
                else window[f.stream] += inc;
            }
            if (f.type == HEADERS) status[f.stream] = status_of(f);
            ASSERT_NE(f.type, GOAWAY);
            ASSERT_NE(f.type, RST_STREAM) << f.stream;
        }
        quiet = progressed ? 0 : quiet + 1;
    }
    for (auto id : streams) EXPECT_EQ(status[id], "200") << id << ": sent " << sent[id];
}

// Bodies that one connection holds at once are bounded: a stream whose
// declared length does not fit beside the others is refused before a byte
// of it comes (so the client may send it again), and one without a declared
// length is refused when its bytes would pass the bound. The connection and
// its other streams go on, and a body that fits later is taken.
TEST(Http2Memory, BodiesOfOneConnectionAreBounded) {
    Harness harness{{"--timeouts-ms", "3000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    H2Client client(harness.port());
    client.send(preface + frame(SETTINGS, 0, 0, ""));
    constexpr std::size_t max_body = 2'097'152;
    // Four streams declare the largest body: the connection's 8 MiB.
    std::string opening;
    for (std::uint32_t id : {1u, 3u, 5u, 7u}) opening += headers_frames(id, false, long_header_block(post_fields(max_body)));
    // A fifth declared one does not fit; neither does an undeclared one once
    // its first bytes come.
    opening += headers_frames(9, false, long_header_block(post_fields(100)));
    opening += request_headers(11, false) + frame(DATA, 0, 11, "{");
    // A bodiless request holds nothing and is answered.
    opening += headers_frames(13, true, long_header_block(post_fields()));
    ASSERT_TRUE(client.send(opening));
    auto frames = client.read(2s, [&](const Frame& f) { return f.type == HEADERS && f.stream == 13; });
    EXPECT_EQ(reset_code(frames, 9), 7) << describe(frames);   // REFUSED_STREAM
    EXPECT_EQ(reset_code(frames, 11), 7) << describe(frames);
    for (std::uint32_t id : {1u, 3u, 5u, 7u}) EXPECT_EQ(reset_code(frames, id), -1) << id;
    EXPECT_TRUE(has(frames, HEADERS, 13)) << describe(frames);
    // Ending one declared stream (its body is short of its length: a
    // protocol error of that stream) makes room for a new one.
    ASSERT_TRUE(client.send(frame(RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)) +
                            headers_frames(15, false, long_header_block(post_fields(100)))));
    frames = client.read(1s);
    EXPECT_EQ(reset_code(frames, 15), -1) << describe(frames);
    EXPECT_FALSE(has(frames, GOAWAY, 0));
    EXPECT_FALSE(client.closed());
}

// Bodies that all connections hold at once are bounded too: once declared
// bodies fill the process's bound, a new stream with a body is refused on a
// new connection as well, bodiless requests are still answered, and the
// bound frees as connections go.
TEST(Http2Memory, BodiesOfAllConnectionsAreBounded) {
    Harness harness{{"--timeouts-ms", "5000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    constexpr std::size_t max_body = 2'097'152;
    // 64 MiB: eight connections of four declared 2 MiB bodies.
    std::vector<std::unique_ptr<H2Client>> holders;
    for (int c = 0; c < 8; ++c) {
        auto client = std::make_unique<H2Client>(harness.port());
        std::string opening = preface + frame(SETTINGS, 0, 0, "");
        for (std::uint32_t id : {1u, 3u, 5u, 7u}) opening += headers_frames(id, false, long_header_block(post_fields(max_body)));
        ASSERT_TRUE(client->send(opening));
        const auto frames = client->read(300ms);
        EXPECT_FALSE(has(frames, RST_STREAM, 1) || has(frames, RST_STREAM, 7)) << c << ": " << describe(frames);
        holders.push_back(std::move(client));
    }
    H2Client late(harness.port());
    ASSERT_TRUE(late.send(preface + frame(SETTINGS, 0, 0, "") +
                          headers_frames(1, false, long_header_block(post_fields(100))) +
                          headers_frames(3, true, long_header_block(post_fields()))));
    auto frames = late.read(2s, [](const Frame& f) { return f.type == HEADERS && f.stream == 3; });
    EXPECT_EQ(reset_code(frames, 1), 7) << describe(frames);
    EXPECT_TRUE(has(frames, HEADERS, 3)) << describe(frames);
    holders.pop_back();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(late.send(headers_frames(5, false, long_header_block(post_fields(max_body)))));
    frames = late.read(1s);
    EXPECT_EQ(reset_code(frames, 5), -1) << describe(frames);
}

// ---- descriptors ---------------------------------------------------------------

TEST(Descriptors, IdleConnectionsGiveWayToARequest) {
    Harness harness({}, {}, std::nullopt, 128);
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const int port = harness.port();
    // More silent connections than the process has descriptors, half of them
    // HTTP/2 without a stream.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        if (i % 2) send_all(fd, preface);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    const std::string got = raw_exchange(port, post(emit_body(harness.token(), "t"), "Connection: close\r\n"), 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(harness.running()) << harness.err();
}

// A connection whose request has begun is busy: idle connections that came
// after it give way first.
TEST(Descriptors, AStartedHeadIsNotIdle) {
    Harness harness({}, {}, std::nullopt, 128);
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const int port = harness.port();
    const std::string request = post(emit_body(harness.token(), "t"), "Connection: close\r\n");
    const int started = connect_to(port);
    ASSERT_GE(started, 0);
    ASSERT_TRUE(send_all(started, request.substr(0, 20)));
    std::this_thread::sleep_for(100ms);
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    send_all(started, request.substr(20));
    std::string got;
    std::array<char, 4096> buf;
    pollfd p{started, POLLIN, 0};
    while (::poll(&p, 1, 3000) > 0) {
        const auto n = ::recv(started, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    ::close(started);
    for (int fd : idle) ::close(fd);
}

// HTTP/2 connections whose streams all wait for the client's body hold
// nothing of the server's: they give way like idle ones.
TEST(Descriptors, Http2StreamsWaitingOnTheClientGiveWay) {
    Harness harness({}, {}, std::nullopt, 128);
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const int port = harness.port();
    std::vector<int> waiting;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) break;
        send_all(fd, preface + frame(SETTINGS, 0, 0, "") + request_headers(1, false));
        waiting.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    const std::string got = raw_exchange(port, post(emit_body(harness.token(), "t"), "Connection: close\r\n"), 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    for (int fd : waiting) ::close(fd);
    EXPECT_TRUE(harness.running()) << harness.err();
}

// Clients that always owe the server bytes, each reconnecting when the
// server closes it: HTTP/1.1 ones that send a bodiless request a byte at a
// time, so slowly that it ends just before the time-out (the connection is
// never idle), and HTTP/2 ones with a window of 0 that open a small request
// every half time-out (each reply waits on their window).
class OwingClients {
public:
    enum class Kind { slow_head, zero_window };

    OwingClients(int port, Kind kind, int count, std::chrono::milliseconds timeout)
        : port_(port), kind_(kind), timeout_(timeout), fds_(static_cast<std::size_t>(count), -1),
          step_(static_cast<std::size_t>(count), 0) {
        thread_ = std::thread([this] { run(); });
    }
    ~OwingClients() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

private:
    void open(std::size_t i) {
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = connect_to(port_);
        step_[i] = 0;
        if (fds_[i] < 0) return;
        if (kind_ == Kind::zero_window) {
            // The first request goes with the preface: the connection is
            // never without one.
            send_all(fds_[i], preface + frame(SETTINGS, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)));
            open_stream(i);
        }
    }

    // A new stream with a wrong token: its reply has a body that the
    // window of 0 holds.
    void open_stream(std::size_t i) {
        const auto id = static_cast<std::uint32_t>(2 * step_[i]++ + 1);
        if (!send_all(fds_[i], request_headers(id, false) +
                                   frame(DATA, END_STREAM, id, emit_body(std::string(64, '0'), "x"))))
            open(i);
    }

    void run() {
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        const auto tick = timeout_ / 36;
        for (std::size_t n = 0; !stop_; ++n) {
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0) {
                    open(i);
                    continue;
                }
                std::array<char, 4096> buf;
                bool gone = false;
                for (;;) {
                    const auto got = ::recv(fds_[i], buf.data(), buf.size(), MSG_DONTWAIT);
                    if (got > 0) continue;
                    gone = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    break;
                }
                if (gone) {
                    open(i);
                    continue;
                }
                if (kind_ == Kind::slow_head) {
                    if (!send_all(fds_[i], request.substr(step_[i] % request.size(), 1))) open(i);
                    else ++step_[i];
                } else if (n % 18 == i % 18) {
                    open_stream(i);  // every half time-out
                }
            }
            std::this_thread::sleep_for(tick);
        }
    }

    int port_;
    Kind kind_;
    std::chrono::milliseconds timeout_;
    std::vector<int> fds_;
    std::vector<std::size_t> step_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connections that wait on their clients (for the rest of a head or body,
// or for window to take a reply) give way to a new connection when the
// descriptors run short, after the idle ones: a legitimate client gets in
// within one time-out.
TEST(Descriptors, ConnectionsThatWaitOnTheirClientsGiveWay) {
    const auto timeout = 2000ms;
    for (auto kind : {OwingClients::Kind::slow_head, OwingClients::Kind::zero_window}) {
        const char* what = kind == OwingClients::Kind::slow_head ? "slow heads" : "zero windows";
        Harness harness({"--timeouts-ms", std::to_string(timeout.count())}, {}, std::nullopt, 256);
        ASSERT_TRUE(harness.wait_started()) << harness.err();
        const int port = harness.port();
        OwingClients owing(port, kind, 240, timeout);
        std::this_thread::sleep_for(1500ms);
        int answered = 0;
        std::string last;
        for (int i = 0; i < 8; ++i) {
            last = raw_exchange(port, post(emit_body(harness.token(), "legit"), "Connection: close\r\n"), timeout);
            answered += last.starts_with("HTTP/1.1 200") ? 1 : 0;
        }
        EXPECT_EQ(answered, 8) << what << "; the last reply: " << last;
        EXPECT_TRUE(harness.running()) << what << ": " << harness.err();
    }
}

// ---- endpoint files --------------------------------------------------------------

TEST(EndpointFileModes, LaxModesLeftFromBeforeAreTightened) {
    TempDir home;
    const auto runtime = home.path / ".dovrin" / "runtime";
    std::filesystem::create_directories(runtime);
    write_text(runtime / "pontal-app.token", std::string(64, '0'));
    write_text(runtime / "pontal-app.port", "1");
    ::chmod((home.path / ".dovrin").c_str(), 0755);
    ::chmod(runtime.c_str(), 0755);
    ::chmod((runtime / "pontal-app.token").c_str(), 0644);
    ::chmod((runtime / "pontal-app.port").c_str(), 0666);

    Harness harness({}, {}, home.path);
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(runtime / "pontal-app.token"), 0600u);
    EXPECT_EQ(mode(runtime / "pontal-app.port"), 0600u);
    EXPECT_EQ(mode(runtime), 0700u);
    EXPECT_EQ(mode(home.path / ".dovrin"), 0700u);
    EXPECT_EQ(read_text(runtime / "pontal-app.port"), std::to_string(harness.port()));
    EXPECT_EQ(harness.token().size(), 64u);
}

}  // namespace
}  // namespace dovrin::test
