#include "support.h"

#include "text/ascii.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern "C" char** environ;

namespace dovrin::test {

static std::string harness_path() { return DOVRIN_CONTROL_SERVE; }

Harness::Harness(std::vector<std::string> args, std::map<std::string, std::string> env, std::optional<fs::path> home,
                 std::optional<unsigned> max_descriptors)
    : home_(home ? *home : dir_.path / "home") {
    fs::create_directories(home_);
    const std::string exe = harness_path();
    const fs::path out = dir_.path / "out", err = dir_.path / "err";
    // Everything the child needs is prepared before fork: the test process
    // has other threads, and only exec-safe calls may follow a fork.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        vars.erase(proxy);
    vars["HOME"] = home_.string();
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (max_descriptors) {
            const rlimit limit{*max_descriptors, *max_descriptors};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(o);
    ::close(e);
}

Harness::~Harness() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Harness::running() const {
    if (pid_ <= 0) return false;
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool Harness::wait_started(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (out().find('\n') != std::string::npos || err().find('\n') != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> Harness::wait_out_lines(std::size_t n, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> lines;
    for (;;) {
        lines.clear();
        std::istringstream in(out());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (lines.size() >= n || std::chrono::steady_clock::now() >= until) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Harness::port() const { return std::stoi(read_text(runtime_dir() / "pontal-app.port")); }
std::string Harness::token() const { return read_text(runtime_dir() / "pontal-app.token"); }

void PrintTo(const Reply& r, std::ostream* os) {
    *os << r.status << " {";
    for (const auto& [k, v] : r.headers) *os << k << ": " << v << "; ";
    *os << "} " << r.body.substr(0, 300);
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 65536> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

namespace {

struct BodyFile {
    TempDir dir;
    fs::path path;
    explicit BodyFile(const std::optional<std::string>& body) : path(dir.path / "body") {
        if (body) write_text(path, *body);
    }
};

}  // namespace

Reply curl_request(int port, const Request& r) {
    BodyFile file(r.body);
    std::string cmd = "curl -s -i --http1.1 --max-time 20";
    if (r.method == "HEAD") cmd += " -I";
    else cmd += " -X " + shell_quote(r.method);
    cmd += r.content_type ? " -H " + shell_quote("Content-Type: " + *r.content_type) : " -H 'Content-Type:'";
    if (r.body) cmd += " --data-binary @" + shell_quote(file.path.string());
    cmd += " " + shell_quote("http://127.0.0.1:" + std::to_string(port) + r.target);
    std::string out = run(cmd);

    Reply reply;
    std::size_t pos = 0;
    for (;;) {  // skip interim (1xx) heads
        auto end = out.find("\r\n\r\n", pos);
        if (end == std::string::npos) return reply;
        std::string head = out.substr(pos, end - pos);
        pos = end + 4;
        std::istringstream in(head);
        std::string line;
        std::getline(in, line);
        reply.status = std::stoi(line.substr(9, 3));
        if (reply.status < 200) continue;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            reply.headers[dovrin::text::ascii_lower(line.substr(0, colon))] = value;
        }
        break;
    }
    reply.body = out.substr(pos);
    return reply;
}

Reply nghttp_request(int port, const Request& r) {
    BodyFile file(r.body);
    std::string cmd = "nghttp -v -t 20";
    if (r.method != "POST" || !r.body) cmd += " -H " + shell_quote(":method: " + r.method);
    if (r.content_type) cmd += " -H " + shell_quote("content-type: " + *r.content_type);
    if (r.body) cmd += " -d " + shell_quote(file.path.string());
    cmd += " " + shell_quote("http://127.0.0.1:" + std::to_string(port) + r.target);
    std::string out = run(cmd);

    Reply reply;
    static const std::regex header_re(R"(recv \(stream_id=\d+\) (:?[^:\n]+): ([^\n]*))");
    for (std::sregex_iterator it(out.begin(), out.end(), header_re), end; it != end; ++it) {
        const std::string name = (*it)[1], value = (*it)[2];
        if (name == ":status") reply.status = std::stoi(value);
        else reply.headers[name] = value;
    }
    // nghttp prints each DATA frame's payload just before the frame's log line.
    static const std::regex data_re(R"(\[\s*\d+\.\d+\] recv DATA frame <length=(\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), data_re), end; it != end; ++it) {
        const auto length = std::stoul((*it)[1]);
        const auto at = static_cast<std::size_t>(it->position(0));
        if (length <= at) reply.body += out.substr(at - length, length);
    }
    return reply;
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Everything the server sends on `fd` within `wait`, "<closed>" appended when
// it closes; the socket is closed afterwards.
std::string read_replies(int fd, std::chrono::milliseconds wait) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    std::array<char, 65536> buf;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) break;
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            got += "<closed>";
            break;
        }
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

}  // namespace

std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds wait, bool half_close) {
    const int fd = connect_to(port);
    if (fd < 0) return "<connect failed>";
    send_all(fd, bytes);
    if (half_close) ::shutdown(fd, SHUT_WR);
    return read_replies(fd, wait);
}

std::string raw_exchange_parts(int port, const std::vector<std::string>& parts, std::chrono::milliseconds wait) {
    const int fd = connect_to(port);
    if (fd < 0) return "<connect failed>";
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const auto& part : parts) {
        if (!send_all(fd, part)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return read_replies(fd, wait);
}

}  // namespace dovrin::test
