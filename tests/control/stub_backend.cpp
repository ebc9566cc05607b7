#include "stub_backend.h"

#include "json/json.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <sstream>
#include <thread>

namespace dovrin::test {

namespace http = boost::beast::http;

void StubBackend::set(const std::string& target, Canned reply) {
    std::lock_guard lock(mutex_);
    canned_[target] = std::move(reply);
}

Answer StubBackend::answer(const Arrival& a) {
    const std::string& target = a.target;
    if (target.starts_with("/api/v1/reset")) return Answer::reset();
    if (target.starts_with("/api/v1/hang")) return Answer::hold();

    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(a.keep_alive);
    if (target.starts_with("/api/v1/slow/")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(target.substr(13))));
        res.result(200);
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"slow":true})";
    } else if (target.starts_with("/api/v1/echo")) {
        dovrin::json::Object headers;
        for (const auto& [name, value] : a.headers) headers[name] = dovrin::json::Value(value);
        dovrin::json::Object echo;
        echo["method"] = dovrin::json::Value(a.method);
        echo["target"] = dovrin::json::Value(target);
        echo["headers"] = dovrin::json::Value(std::move(headers));
        echo["body"] = dovrin::json::Value(a.body);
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
    std::ostringstream out;
    if (a.method == "HEAD") {
        // The head announces the body's length; the body itself is not sent.
        out << res.base();
    } else {
        out << res;
    }
    return out.str();
}

}  // namespace dovrin::test
