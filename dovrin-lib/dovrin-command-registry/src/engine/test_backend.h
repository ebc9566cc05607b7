#pragma once
// A scripted HTTP/1.1 back-end on 127.0.0.1 for tests of forwarded calls:
// each connection's one request is answered with the bytes a route gives,
// or held unanswered until the back-end stops.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dovrin::testing {

struct Arrival {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
};

// Answers each connection's one request with what `route` gives (the whole
// response, bytes as sent), or holds it unanswered when `route` gives none,
// until the server stops.
class Backend {
public:
    using Route = std::function<std::optional<std::string>(const Arrival&)>;

    // Listens on `address` (a loopback address, "::1" for IPv6).
    explicit Backend(Route route, std::string_view address = "127.0.0.1");
    ~Backend() { stop(); }

    // Closes every connection (held ones included) and waits for them.
    void stop();

    int port() const { return port_; }
    std::string base() const {
        const std::string host = address_.is_v6() ? "[" + address_.to_string() + "]" : address_.to_string();
        return "http://" + host + ":" + std::to_string(port_);
    }
    std::vector<Arrival> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    void serve(boost::asio::ip::tcp::socket& socket);

    Route route_;
    boost::asio::ip::address address_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopped_ = false;
    int waiting_ = 0;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::vector<Arrival> arrivals_;
    std::thread accept_thread_;
    std::vector<std::thread> workers_;
};

// A whole HTTP/1.1 response that closes its connection.
std::string response(int status, const std::string& reason, const std::string& type, const std::string& body,
                     const std::string& extra = "");

}  // namespace dovrin::testing
