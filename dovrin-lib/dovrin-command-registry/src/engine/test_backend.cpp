#include "engine/test_backend.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>

namespace dovrin::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

Backend::Backend(Route route, std::string_view address)
    : route_(std::move(route)), address_(asio::ip::make_address(address)), acceptor_(io_, {address_, 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec) return;
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            sockets_.push_back(socket);
            workers_.emplace_back([this, socket] { serve(*socket); });
        }
    });
}


void Backend::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (auto& s : sockets_) {
            s->shutdown(tcp::socket::shutdown_both, ignored);
            s->close(ignored);
        }
    }
    released_.notify_all();
    // Unblocks accept on systems where closing from another thread does not.
    {
        boost::system::error_code ignored;
        tcp::socket poke(io_);
        poke.connect({address_, static_cast<asio::ip::port_type>(port_)}, ignored);
    }
    accept_thread_.join();
    for (auto& w : workers_) w.join();
}


void Backend::serve(tcp::socket& socket) {
    boost::system::error_code ec;
    std::string buffer;
    const auto head_end = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
    if (ec) return;
    Arrival a;
    std::string head = buffer.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    a.method = request_line.substr(0, sp1);
    a.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t at = line_end + 2; at < head.size();) {
        const auto end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        a.headers[name] = value;
    }
    a.body = buffer.substr(head_end);
    if (auto length = a.headers.find("content-length"); length != a.headers.end()) {
        const std::size_t want = std::stoul(length->second);
        if (a.body.size() < want) {
            std::string rest(want - a.body.size(), '\0');
            asio::read(socket, asio::buffer(rest), ec);
            a.body += rest;
        }
    }
    auto reply = route_(a);
    {
        std::unique_lock lock(mutex_);
        arrivals_.push_back(a);
        if (!reply) {
            ++waiting_;
            released_.wait(lock, [this] { return stopped_; });
            return;
        }
    }
    asio::write(socket, asio::buffer(*reply), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // The client reads to the end; wait for its close before closing.
    char drain[256];
    while (!ec) socket.read_some(asio::buffer(drain), ec);
}


std::string response(int status, const std::string& reason, const std::string& type, const std::string& body,
                     const std::string& extra) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (!type.empty()) r += "Content-Type: " + type + "\r\n";
    r += extra + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

}  // namespace dovrin::testing
