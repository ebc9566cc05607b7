#include "support/backend.h"

#include "text/ascii.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>

namespace dovrin::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

std::optional<std::string> Arrival::header(const std::string& lower_case_name) const {
    if (auto it = headers.find(lower_case_name); it != headers.end()) return it->second;
    return std::nullopt;
}

struct Backend::Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
};

Backend::Backend(Route route, std::string_view address)
    : route_(std::move(route)), address_(asio::ip::make_address(address)), acceptor_(io_, {address_, 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            if (ec) continue;
            auto connection = std::make_shared<Connection>(std::move(socket));
            open_.push_back(connection);
            workers_.emplace_back([this, connection] { serve(*connection); });
        }
    });
}

void Backend::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        // Each connection's thread is the one to close its socket: a shutdown
        // only ends the reads it is blocked in.
        boost::system::error_code ignored;
        for (auto& c : open_) c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    released_.notify_all();
    // A connection of our own ends the accept that the loop is blocked in.
    {
        boost::system::error_code ignored;
        tcp::socket poke(io_);
        poke.connect({address_, static_cast<asio::ip::port_type>(port_)}, ignored);
        accept_thread_.join();
    }
    for (auto& w : workers_) w.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void Backend::set_keep_alive(bool on) {
    std::lock_guard lock(mutex_);
    keep_alive_ = on;
}

std::vector<Arrival> Backend::arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

int Backend::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

int Backend::open_connections() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_.size());
}

void Backend::serve(Connection& connection) {
    auto& socket = connection.socket;
    boost::system::error_code ec;
    const int client_port = socket.remote_endpoint(ec).port();
    boost::beast::flat_buffer buffer;
    bool answered = true;  // false: the connection ends without the usual close
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(1 << 20);
        parser.body_limit(64 << 20);
        http::read(socket, buffer, parser, ec);
        if (ec) break;
        const auto& req = parser.get();
        Arrival a;
        a.method = std::string(req.method_string());
        a.target = std::string(req.target());
        a.body = req.body();
        for (const auto& field : req) a.headers[text::ascii_lower(field.name_string())] = std::string(field.value());
        a.client_port = client_port;
        {
            std::lock_guard lock(mutex_);
            a.keep_alive = keep_alive_ && req.keep_alive();
            arrivals_.push_back(a);
        }
        const Answer answer = route_(a);
        if (answer.kind() == Answer::Kind::hold) {
            std::unique_lock lock(mutex_);
            ++waiting_;
            released_.wait(lock, [this] { return stopped_; });
            --waiting_;
            break;
        }
        if (answer.kind() == Answer::Kind::reset) {
            // A zero linger makes the close send a reset instead of a FIN.
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            answered = false;
            break;
        }
        asio::write(socket, asio::buffer(answer.bytes()), ec);
        if (ec || !a.keep_alive) break;
    }
    if (answered) {
        // The client reads to the end; wait for its close before closing.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        char drain[256];
        for (ec = {}; !ec;) socket.read_some(asio::buffer(drain), ec);
    }
    std::lock_guard lock(mutex_);
    socket.close(ec);
    std::erase_if(open_, [&](const auto& c) { return c.get() == &connection; });
}

std::string response(int status, const std::string& reason, const std::string& type, const std::string& body,
                     const std::string& extra) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (!type.empty()) r += "Content-Type: " + type + "\r\n";
    r += extra + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

}  // namespace dovrin::test
