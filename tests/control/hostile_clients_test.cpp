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
#include <cstdint>
#include <map>
#include <functional>
#include <vector>
#include <thread>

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

// Bodies held by slow handlers fill the connection window. A stream opened
// before that waits for the window without being taken for a stalled client
// and is answered once the window opens; one opened while it is shut is
// refused unprocessed, so the client may send it again.
TEST(Http2Window, TimeTheServerWithholdsWindowIsNotTheClients) {
    StubBackend stub;
    Harness harness{{"--token", "tok-1", "--api-base", stub.base() + "//", "--timeouts-ms", "1000"}};
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    const std::string token = harness.token();
    // 64 bodies of one initial stream window each fill the 4 MiB connection
    // window but for 64 bytes. The first 16 calls are answered after 2 s, the
    // rest after 4.5 s: giving back a quarter of the window sends the client
    // no WINDOW_UPDATE yet, so the early stream still cannot send its body.
    auto slow_call = [&](int ms) {
        std::string body = R"({"token":")" + token + R"(","kind":"api","method":"GET","path":"slow/)" +
                           std::to_string(ms) + R"("})";
        body.resize(65535, ' ');
        return body;
    };
    const std::string sooner = slow_call(2000), later = slow_call(4500);

    H2Client client(harness.port());
    client.send(preface + frame(SETTINGS, 0, 0, ""));
    client.read(2s, [](const Frame& f) { return f.type == WINDOW_UPDATE && f.stream == 0; });
    const std::uint32_t early = 1, late = 131;
    client.send(request_headers(early, false));
    std::string bodies;
    for (std::uint32_t id = 3; id < 131; id += 2) {
        bodies += request_headers(id, false);
        const std::string& slow = id < 35 ? sooner : later;
        for (std::size_t at = 0; at < slow.size(); at += 16384) {
            const auto part = slow.substr(at, 16384);
            bodies += frame(DATA, at + part.size() == slow.size() ? END_STREAM : 0, id, part);
        }
    }
    ASSERT_TRUE(client.send(bodies));
    std::vector<Frame> seen = client.read(300ms);
    client.send(request_headers(late, false));
    // Past the first answers plus the stall time: the early stream must
    // still be there.
    for (const auto& f : client.read(3700ms)) seen.push_back(f);
    auto reset_code = [&](std::uint32_t id) -> std::int64_t {
        for (const auto& f : seen)
            if (f.type == RST_STREAM && f.stream == id) return be32(f.payload, 0);
        return -1;
    };
    auto frames_seen = [&] {
        std::string out;
        for (const auto& f : seen) out += std::to_string(f.type) + "/" + std::to_string(f.stream) + " ";
        return out;
    };
    EXPECT_TRUE(has(seen, HEADERS, 3)) << frames_seen();  // the first calls were answered
    EXPECT_EQ(reset_code(early), -1) << frames_seen();
    EXPECT_EQ(reset_code(late), 7);  // REFUSED_STREAM
    // Once the other calls are answered the window opens and the early
    // stream's body goes in.
    for (const auto& f : client.read(15s, [](const Frame& f) { return f.type == WINDOW_UPDATE && f.stream == 0; }))
        seen.push_back(f);
    client.send(frame(DATA, END_STREAM, early, emit_body(token, "after")));
    for (const auto& f : client.read(15s, [&](const Frame& f) { return f.type == HEADERS && f.stream == early; }))
        seen.push_back(f);
    EXPECT_EQ(reset_code(early), -1);
    EXPECT_TRUE(has(seen, HEADERS, early));
    // The server's own start line comes first.
    harness.wait_out_lines(2, 5s);
    EXPECT_NE(harness.out().find(R"("event":"after")"), std::string::npos) << harness.out();
}

// Unfinished bodies under proper flow control: the server lets no more in
// than its connection window, however many streams carry them.
TEST(Http2Memory, UnfinishedBodiesAreHeldUnderTheConnectionWindow) {
    Harness harness;
    ASSERT_TRUE(harness.wait_started()) << harness.err();
    H2Client client(harness.port());
    client.send(preface + frame(SETTINGS, 0, 0, ""));
    const std::vector<std::uint32_t> streams{1, 3, 5};
    const std::size_t per_stream = 2'000'000;
    std::int64_t connection_window = 65535;
    std::map<std::uint32_t, std::int64_t> window;
    std::map<std::uint32_t, std::size_t> sent;
    for (auto id : streams) {
        client.send(request_headers(id, false));
        window[id] = 65535;
    }
    std::size_t total = 0;
    for (int quiet = 0; quiet < 3;) {
        bool progressed = false;
        for (auto id : streams) {
            const auto room = std::min<std::int64_t>({connection_window, window[id], 16384,
                                                      static_cast<std::int64_t>(per_stream - sent[id])});
            if (room <= 0) continue;
            ASSERT_TRUE(client.send(frame(DATA, 0, id, std::string(static_cast<std::size_t>(room), ' '))));
            connection_window -= room;
            window[id] -= room;
            sent[id] += static_cast<std::size_t>(room);
            total += static_cast<std::size_t>(room);
            progressed = true;
        }
        for (const auto& f : client.read(progressed ? 0ms : 300ms)) {
            if (f.type == WINDOW_UPDATE) {
                const auto inc = be32(f.payload, 0) & 0x7fffffffu;
                if (f.stream == 0) connection_window += inc;
                else window[f.stream] += inc;
            }
            ASSERT_NE(f.type, GOAWAY);
        }
        quiet = progressed ? 0 : quiet + 1;
    }
    EXPECT_LT(total, streams.size() * per_stream);
    EXPECT_LE(total, 4u * 1024 * 1024 + 65535);
    EXPECT_FALSE(client.closed());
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
