#include "stub_backend.h"

#include "json/json.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace control_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

StubBackend::StubBackend() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++active_;
            std::thread([this, fd] {
                serve(fd);
                --active_;
            }).detach();
        }
    });
}

StubBackend::~StubBackend() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    // Connection threads notice stop_ within their poll interval.
    for (int i = 0; i < 200 && active_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void StubBackend::set(const std::string& target, Canned reply) {
    std::lock_guard lock(mutex_);
    canned_[target] = std::move(reply);
}

std::vector<Arrival> StubBackend::arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

void StubBackend::serve(int fd) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fd);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(socket, buffer, req, ec);
        if (ec) return;
        const std::string target(req.target());
        {
            auto field = [&req](http::field f) -> std::optional<std::string> {
                if (auto it = req.find(f); it != req.end()) return std::string(it->value());
                return std::nullopt;
            };
            std::lock_guard lock(mutex_);
            arrivals_.push_back({std::string(req.method_string()), target, req.body(),
                                 field(http::field::content_type), field(http::field::content_length),
                                 field(http::field::authorization), ntohs(peer.sin_port)});
        }
        const bool keep_alive = keep_alive_ && req.keep_alive();
        http::response<http::string_body> res;
        res.version(11);
        res.keep_alive(keep_alive);

        if (target.starts_with("/api/v1/reset")) {
            // A zero linger makes close send a reset instead of a FIN.
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
            return;
        }

        if (target.starts_with("/api/v1/hang")) {
            ++hanging_;
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --hanging_;
            return;
        }
        if (target.starts_with("/api/v1/slow/")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(target.substr(13))));
            res.result(200);
            res.set(http::field::content_type, "application/json");
            res.body() = R"({"slow":true})";
        } else if (target.starts_with("/api/v1/echo")) {
            dovrin::json::Object headers;
            for (const auto& field : req) {
                std::string name(field.name_string());
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                headers[name] = dovrin::json::Value(std::string(field.value()));
            }
            dovrin::json::Object echo;
            echo["method"] = dovrin::json::Value(std::string(req.method_string()));
            echo["target"] = dovrin::json::Value(target);
            echo["headers"] = dovrin::json::Value(std::move(headers));
            echo["body"] = dovrin::json::Value(req.body());
            res.result(200);
            res.set(http::field::content_type, "application/json");
            res.body() = dovrin::json::write_compact(dovrin::json::Value(std::move(echo)));
        } else if (target.starts_with("/api/v1/to/")) {
            res.result(static_cast<unsigned>(std::stoi(target.substr(11, 3))));
            if (auto at = target.find("?loc="); at != std::string::npos)
                res.set(http::field::location, target.substr(at + 5));
        } else if (target.starts_with("/api/v1/redirect/")) {
            const int n = std::stoi(target.substr(17));
            if (n == 0) {
                res.result(200);
                res.body() = R"({"done":true})";
            } else {
                res.result(302);
                res.set(http::field::location, "/api/v1/redirect/" + std::to_string(n - 1));
            }
        } else {
            Canned reply{404, "text/plain", "no route"};
            {
                std::lock_guard lock(mutex_);
                if (auto it = canned_.find(target); it != canned_.end()) {
                    reply = it->second;
                    if (reply.once) canned_.erase(it);
                }
            }
            res.result(static_cast<unsigned>(reply.status));
            if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
            if (reply.location) res.set(http::field::location, *reply.location);
            res.body() = reply.body;
        }
        res.prepare_payload();
        if (req.method() == http::verb::head) {
            // The head announces the body's length; the body itself is not sent.
            http::response_serializer<http::string_body> head(res);
            http::write_header(socket, head, ec);
        } else {
            http::write(socket, res, ec);
        }
        if (ec || !keep_alive) return;
    }
}

}  // namespace control_test
