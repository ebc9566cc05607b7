#pragma once
// A scripted HTTP/1.1 back-end on loopback (127.0.0.1 unless told) for the tests of forwarded
// calls: each request is recorded, then answered with the bytes its route
// gives, held unanswered until the back-end stops, or met with a reset.
// Connections close after one answer unless keep-alive is switched on.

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

namespace dovrin::test {

struct Arrival {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case; a repeated name keeps its last value
    int client_port = 0;                         // the client's end of the connection it came on
    bool keep_alive = false;  // the connection serves another request after this one's answer

    [[nodiscard]] std::optional<std::string> header(const std::string& lower_case_name) const;
};

// What the back-end does with one request.
class Answer {
public:
    // The whole response, bytes as sent.
    Answer(std::string bytes) : kind_(Kind::bytes), bytes_(std::move(bytes)) {}
    // The bytes, or none: held unanswered until the back-end stops.
    Answer(std::optional<std::string> bytes) : kind_(bytes ? Kind::bytes : Kind::hold), bytes_(bytes.value_or("")) {}
    static Answer hold() { return Answer(std::nullopt); }
    // Closes the connection with a reset instead of answering.
    static Answer reset() {
        Answer a(std::nullopt);
        a.kind_ = Kind::reset;
        return a;
    }

    enum class Kind { bytes, hold, reset };
    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& bytes() const { return bytes_; }

private:
    Kind kind_;
    std::string bytes_;
};

class Backend {
public:
    // Called on the request's connection thread, after the request is recorded.
    using Route = std::function<Answer(const Arrival&)>;

    // Listens on `address` (a loopback address, "::1" for IPv6).
    explicit Backend(Route route, std::string_view address = "127.0.0.1");
    ~Backend() { stop(); }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Ends every connection (held ones included) and waits for them.
    void stop();

    int port() const { return port_; }
    std::string base() const {
        const std::string host = address_.is_v6() ? "[" + address_.to_string() + "]" : address_.to_string();
        return "http://" + host + ":" + std::to_string(port_);
    }
    // A connection whose request asks to be kept open serves its next request.
    void set_keep_alive(bool on);

    std::vector<Arrival> arrivals();
    // Requests held unanswered now.
    int waiting();
    // Connections accepted and not yet closed.
    int open_connections();

private:
    struct Connection;
    void serve(Connection& connection);

    Route route_;
    boost::asio::ip::address address_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopped_ = false;
    bool keep_alive_ = false;
    int waiting_ = 0;
    std::vector<std::shared_ptr<Connection>> open_;
    std::vector<Arrival> arrivals_;
    std::thread accept_thread_;
    std::vector<std::thread> workers_;
};

// A whole HTTP/1.1 response that closes its connection.
std::string response(int status, const std::string& reason, const std::string& type, const std::string& body,
                     const std::string& extra = "");

}  // namespace dovrin::test
