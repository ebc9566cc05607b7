// The connection layer's own bounds, with small limits so they show quickly:
// an idle keep-alive connection is closed, an oversized head is refused.
#include "daemon/app_control.h"
#include "daemon/connection.h"
#include "daemon/connection_table.h"
#include "daemon/http1.h"
#include "daemon/runtime.h"
#include "daemon/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class OneConnection : public ::testing::Test {
protected:
    void serve(dovrin::ConnectionLimits limits) {
        auto state = std::make_shared<const dovrin::DaemonState>(dovrin::DaemonState{
            std::string(64, 'a'), "pontal",
            dovrin::app_control_handler([](const std::string&, dovrin::json::Value) { return true; }),
            dovrin::new_daemon_auth()});
        asio::co_spawn(
            io,
            [this, state, limits]() -> asio::awaitable<void> {
                auto socket = co_await acceptor.async_accept(asio::use_awaitable);
                co_await dovrin::serve_connection(std::move(socket), state, limits);
            },
            [](std::exception_ptr) {});
        thread = std::thread([this] { io.run(); });
    }

    ~OneConnection() override {
        io.stop();
        if (thread.joinable()) thread.join();
    }

    // Everything the server sends until it closes the connection.
    std::string exchange(const std::string& bytes) {
        asio::io_context client_io;
        tcp::socket client(client_io);
        client.connect(acceptor.local_endpoint());
        asio::write(client, asio::buffer(bytes));
        std::string got;
        boost::system::error_code ec;
        asio::read(client, asio::dynamic_buffer(got), ec);  // until the server closes
        return got;
    }

    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    std::thread thread;
};

TEST_F(OneConnection, IdleKeepAliveConnectionIsClosed) {
    const auto idle = std::chrono::seconds(1);
    serve({.idle = idle, .io = std::chrono::seconds(1), .max_head_bytes = 1024});
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(acceptor.local_endpoint());
    asio::write(client, asio::buffer(std::string("GET /control HTTP/1.1\r\nHost: x\r\n\r\n")));
    const std::string reply = "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\n\r\n";
    std::string got(reply.size(), '\0');
    asio::read(client, asio::buffer(got));
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(got, reply);
    // The connection stays open after its answer, and the server closes it
    // once it has been idle for the idle time-out, with nothing more sent.
    std::string after;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(after), ec);
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(after, "");
    EXPECT_GE(closed - answered, idle - std::chrono::milliseconds(100));
}

TEST_F(OneConnection, OversizedHeadIsRefused) {
    serve({.idle = std::chrono::seconds(5), .io = std::chrono::seconds(5), .max_head_bytes = 1024});
    const std::string got = exchange("POST /control HTTP/1.1\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got;
}

TEST_F(OneConnection, SilentClientIsDropped) {
    serve({.idle = std::chrono::seconds(1), .io = std::chrono::seconds(1), .max_head_bytes = 1024});
    // Half a request line and then nothing: the connection does not stay open.
    EXPECT_EQ(exchange("POS"), "");
}

// The real accept loop on the runtime's worker threads: every connection
// is answered and closed by the server while its client lingers past the
// server's drain, so each connection's time-out and its close come together.
// Run under ThreadSanitizer this shows any socket used from two threads.
TEST(AcceptLoop, ConnectionsClosedWhileTheirClientsLinger) {
    auto state = std::make_shared<const dovrin::DaemonState>(dovrin::DaemonState{
        std::string(64, 'a'), "pontal",
        dovrin::app_control_handler([](const std::string&, dovrin::json::Value) { return true; }),
        dovrin::new_daemon_auth()});
    auto ex = dovrin::Runtime::get().executor();
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto where = listener.local_endpoint();
    dovrin::Runtime::get().spawn(dovrin::control_server_task(std::move(listener), state));

    asio::io_context client_io;
    const std::string request = "GET /control HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (int round = 0; round < 3; ++round) {
        std::vector<tcp::socket> clients;
        for (int i = 0; i < 100; ++i) {
            clients.emplace_back(client_io);
            clients.back().connect(where);
            asio::write(clients.back(), asio::buffer(request));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2600));
        for (auto& c : clients) {
            std::string got;
            boost::system::error_code ec;
            c.non_blocking(true);
            asio::read(c, asio::dynamic_buffer(got), ec);  // what the server sent before it closed
            EXPECT_TRUE(got.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << got;
        }
    }
}

}  // namespace

// The reply formatter writes the same bytes as Beast's serializer: status
// line and reason, field order, Connection by version.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

namespace {

std::string beast_form(const dovrin::HttpResponse& r, unsigned version, bool keep_alive) {
    namespace http = boost::beast::http;
    http::response<http::string_body> res;
    res.version(version);
    res.result(r.status);
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    if (!r.allow.empty()) res.set(http::field::allow, r.allow);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    return out.str();
}

TEST(Http1Reply, SameBytesAsBeast) {
    const std::vector<dovrin::HttpResponse> replies = {
        {200, "application/json", "", R"({"ok":true})"},
        {404, "", "", ""},
        {405, "", "POST", ""},
        {415, std::string(dovrin::text_plain_utf8), "", "Expected request with `Content-Type: application/json`"},
        {413, std::string(dovrin::text_plain_utf8), "", "Failed to buffer the request body: length limit exceeded"},
        {400, "", "", ""}, {401, "application/json", "", R"({"error":"bad token"})"},
        {422, "text/plain; charset=utf-8", "", "x"}, {431, "", "", ""}, {500, "", "", ""}, {501, "", "", ""},
    };
    for (const auto& r : replies) {
        for (unsigned version : {10u, 11u}) {
            for (bool keep_alive : {true, false}) {
                std::string ours = "left ";
                dovrin::append_http1_response(ours, r, version, keep_alive);
                EXPECT_EQ(ours, "left " + beast_form(r, version, keep_alive))
                    << r.status << " HTTP/" << version << " keep-alive " << keep_alive;
            }
        }
    }
}

}  // namespace

// The table says when a crowd of connections has mostly gone (so that their
// memory can be given back), once per halving, never for a handful.
TEST(ConnectionTableDrain, SaysSoAtEachHalvingOfALargePeak) {
    asio::io_context io;
    int drained = 0;
    dovrin::ConnectionTable table(100000, [&] { ++drained; });
    std::vector<std::shared_ptr<dovrin::ConnectionSlot>> slots;
    for (int i = 0; i < 400; ++i) slots.push_back(table.admit(io.get_executor()));
    auto close_down_to = [&](std::size_t left) {
        while (slots.size() > left) {
            table.leave(*slots.back());
            slots.pop_back();
        }
    };
    close_down_to(201);
    EXPECT_EQ(drained, 0);
    close_down_to(200);
    EXPECT_EQ(drained, 1);
    close_down_to(100);
    EXPECT_EQ(drained, 2);
    close_down_to(0);
    EXPECT_EQ(drained, 2);  // 100 open is below the peak worth a trim
    for (int i = 0; i < 50; ++i) slots.push_back(table.admit(io.get_executor()));
    close_down_to(0);
    EXPECT_EQ(drained, 2);
}

// A connection chosen for eviction that has become busy meanwhile stays, is
// a candidate again later, and another connection goes in its place so that
// the table comes back to its size.
TEST(ConnectionTableEviction, ABusyConnectionDeclinesAndIsConsideredAgain) {
    asio::io_context io;
    dovrin::ConnectionTable table(2);
    auto a = table.admit(io.get_executor());
    auto b = table.admit(io.get_executor());
    ASSERT_TRUE(a && b);
    int a_asked = 0, b_asked = 0;
    a->on_evict = [&] {
        ++a_asked;
        a->activity = dovrin::Activity::busy;  // a handler began before the eviction got there
        return false;
    };
    b->on_evict = [&] {
        ++b_asked;
        table.leave(*b);
        return true;
    };
    // b has been idle for less time than a.
    b->since = a->since.load() + 1;
    auto c = table.admit(io.get_executor());
    ASSERT_TRUE(c);
    io.run();
    io.restart();
    EXPECT_EQ(a_asked, 1);
    EXPECT_FALSE(a->evicting);
    EXPECT_EQ(b_asked, 1);  // asked in a's place
    EXPECT_EQ(table.size(), 2u);

    // a is idle again: a newcomer can have its place.
    a->activity = dovrin::Activity::idle;
    a->on_evict = [&] {
        ++a_asked;
        table.leave(*a);
        return true;
    };
    c->activity = dovrin::Activity::busy;
    auto d = table.admit(io.get_executor());
    EXPECT_TRUE(d);
    io.run();
    EXPECT_EQ(a_asked, 2);
    EXPECT_EQ(table.size(), 2u);
}

// Room is made from the connections that wait on their clients: idle ones
// first, then the one whose wait began the longest ago; never a busy one.
TEST(ConnectionTableEviction, IdleFirstThenTheLongestWaitNeverTheBusy) {
    using dovrin::Activity;
    asio::io_context io;
    dovrin::ConnectionTable table(4);
    struct Entry {
        const char* name;
        Activity activity;
        std::chrono::steady_clock::rep since;
    };
    const Entry entries[] = {
        {"busy since long ago", Activity::busy, 1},
        {"waiting since long ago", Activity::waiting, 2},
        {"waiting lately", Activity::waiting, 5},
        {"idle lately", Activity::idle, 9},
    };
    std::vector<std::string> asked;
    std::vector<std::shared_ptr<dovrin::ConnectionSlot>> slots;
    for (const auto& e : entries) {
        auto slot = table.admit(io.get_executor());
        ASSERT_TRUE(slot);
        slot->activity = e.activity;
        slot->since = e.since;
        slot->on_evict = [&, name = e.name, raw = slot.get()] {
            asked.push_back(name);
            table.leave(*raw);
            return true;
        };
        slots.push_back(slot);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(table.evict_one());
        io.run();
        io.restart();
    }
    EXPECT_FALSE(table.evict_one());
    EXPECT_EQ(asked, (std::vector<std::string>{"idle lately", "waiting since long ago", "waiting lately"}));
    EXPECT_EQ(table.size(), 1u);
}
