// One request on WinHTTP, Windows' own HTTP client: its TLS (the system's
// certificate store, host name checked) and, when no proxy variable is set in
// the environment, the proxy of the user's Internet Settings. Each request
// gets a session and a connection of its own, closed when it is done, and
// runs on a thread of its own, so a back-end that never answers holds only
// that thread and awaiting never blocks a runtime worker.
#include "engine/http_transport.h"

#include "engine/proxy.h"
#include "engine/url.h"
#include "platform/win32_text.h"
#include "text/ascii.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <windows.h>
#include <winhttp.h>

#include <cwctype>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dovrin {

namespace asio = boost::asio;

namespace {

using platform::narrow;
using platform::widen;

// Header values are bytes; WinHTTP takes them as UTF-16 and writes each
// character below U+0100 as the byte of the same value.
std::wstring header_chars(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    for (char c : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out;
}

// The inverse for what WinHTTP hands back: characters below U+0100 are the
// bytes received; anything else is written as UTF-8.
std::string header_bytes(std::wstring_view chars) {
    std::string out;
    for (wchar_t c : chars) {
        if (static_cast<unsigned>(c) < 0x100) {
            out.push_back(static_cast<char>(c));
        } else {
            out += narrow(std::wstring_view(&c, 1));
        }
    }
    return out;
}

struct InternetHandle {
    HINTERNET h = nullptr;
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET handle) : h(handle) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() {
        if (h) ::WinHttpCloseHandle(h);
    }
    explicit operator bool() const { return h != nullptr; }
};

// An environment variable as UTF-8, read as Windows reads names: in any case.
std::string environment(std::string_view name) {
    const std::wstring wide_name = widen(name);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
    if (got == 0 || got >= n) return {};
    return narrow(std::wstring_view(value.data(), got));
}

// The proxy the user's Internet Settings name for this URL: the automatic
// configuration (detection or a script) when switched on, else the fixed
// proxy with its bypass list; none means a direct connection.
struct SettingsProxy {
    std::wstring server, bypass;
};

std::optional<SettingsProxy> internet_settings_proxy(const std::wstring& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    struct Free {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& c;
        ~Free() {
            if (c.lpszAutoConfigUrl) ::GlobalFree(c.lpszAutoConfigUrl);
            if (c.lpszProxy) ::GlobalFree(c.lpszProxy);
            if (c.lpszProxyBypass) ::GlobalFree(c.lpszProxyBypass);
        }
    } free_config{config};

    if (config.fAutoDetect || config.lpszAutoConfigUrl) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (config.lpszAutoConfigUrl) {
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
        } else {
            options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        // The user's logon credentials go to nobody unasked.
        options.fAutoLogonIfChallenged = FALSE;
        WINHTTP_PROXY_INFO info{};
        InternetHandle lookup(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0));
        if (lookup && ::WinHttpGetProxyForUrl(lookup.h, url.c_str(), &options, &info)) {
            SettingsProxy found;
            if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
                found.server = info.lpszProxy;
                if (info.lpszProxyBypass) found.bypass = info.lpszProxyBypass;
            }
            if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
            if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
            if (found.server.empty()) return std::nullopt;
            return found;
        }
        // No script to be had: the fixed settings below still hold.
    }
    if (!config.lpszProxy || !*config.lpszProxy) return std::nullopt;
    SettingsProxy fixed{config.lpszProxy, config.lpszProxyBypass ? config.lpszProxyBypass : L""};
    return fixed;
}

struct Outcome {
    std::expected<WireResponse, WireFailure> result = std::unexpected(WireFailure::send);
};

std::optional<std::wstring> query_header(HINTERNET request, DWORD what, DWORD* index) {
    DWORD size = 0;
    if (::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, index))
        return std::wstring();
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, index))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return value;
}

Outcome perform(WireRequest& r) {
    Outcome outcome;
    const auto fail = [&](WireFailure f) {
        outcome.result = std::unexpected(f);
        return outcome;
    };
    auto url = parse_url(r.url);
    if (!url || !url->is_http()) return fail(WireFailure::build);
    const bool secure = url->scheme == "https";
    const std::wstring wide_url = widen(r.url);

    const ProxyChoice proxy = choose_proxy(*url, environment);
    if (proxy.unusable) return fail(WireFailure::send);
    std::wstring server, bypass;
    if (proxy.kind == ProxyChoice::Kind::named) {
        server = widen(proxy.host + ":" + std::to_string(proxy.port));
    } else if (proxy.kind == ProxyChoice::Kind::system_settings) {
        if (auto settings = internet_settings_proxy(wide_url)) {
            server = std::move(settings->server);
            bypass = std::move(settings->bypass);
        }
    }
    // The proxy is the session's: WinHTTP applies the bypass list itself.
    const bool named = !server.empty();
    InternetHandle session(::WinHttpOpen(nullptr, named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                         named ? server.c_str() : WINHTTP_NO_PROXY_NAME,
                                         named && !bypass.empty() ? bypass.c_str() : WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail(WireFailure::build);
    // No time-out anywhere: the call lasts as long as the peer takes.
    ::WinHttpSetTimeouts(session.h, 0, 0, 0, 0);
    DWORD infinite = INFINITE;
    ::WinHttpSetOption(session.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &infinite, sizeof infinite);

    // An IPv6 address keeps its brackets, as the Host field must write it.
    const std::string& host = url->host;
    const INTERNET_PORT port = url->port ? *url->port : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    InternetHandle connection(::WinHttpConnect(session.h, widen(host).c_str(), port, 0));
    if (!connection) return fail(WireFailure::send);

    std::string target;
    for (const auto& segment : url->path) target += "/" + segment;
    if (target.empty()) target = "/";
    if (url->query) target += "?" + *url->query;
    // The target is already in its final, escaped form.
    const DWORD flags = (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                        WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    InternetHandle request(::WinHttpOpenRequest(connection.h, widen(r.method).c_str(), widen(target).c_str(),
                                                nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return fail(::GetLastError() == ERROR_WINHTTP_INVALID_URL ? WireFailure::build : WireFailure::send);

    // Redirects are the caller's; nothing is stored between calls.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

    if (!proxy.username.empty()) {
        ::WinHttpSetCredentials(request.h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                widen(proxy.username).c_str(), widen(proxy.password).c_str(), nullptr);
    }
    // A URL that carries a user name and no header of the caller's: Basic
    // credentials from it, as HTTP clients do.
    if (!r.authorization && (!url->username.empty() || !url->password.empty())) {
        const std::wstring user = widen(dovrin::text::percent_decode(url->username));
        const std::wstring pass = widen(dovrin::text::percent_decode(url->password));
        ::WinHttpSetCredentials(request.h, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                                pass.c_str(), nullptr);
    }

    std::wstring headers = L"Accept: */*\r\n";
    if (r.authorization) headers += L"Authorization: " + header_chars(*r.authorization) + L"\r\n";
    if (r.body && r.content_type) headers += L"Content-Type: " + header_chars(*r.content_type) + L"\r\n";
    // WinHTTP states an empty body's length for POST and PUT only.
    if (r.body && r.body->empty()) headers += L"Content-Length: 0\r\n";
    const std::string body = r.body ? *r.body : std::string();
    if (!::WinHttpSendRequest(request.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                              body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                              static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0))
        return fail(::GetLastError() == ERROR_WINHTTP_INVALID_HEADER ? WireFailure::build : WireFailure::send);
    if (!::WinHttpReceiveResponse(request.h, nullptr)) return fail(WireFailure::send);

    WireResponse response;
    DWORD status = 0, status_size = sizeof status;
    if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
        return fail(WireFailure::send);
    response.status = static_cast<long>(status);
    if (auto type = query_header(request.h, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_NO_HEADER_INDEX))
        response.content_type = header_bytes(*type);
    for (DWORD index = 0;;) {
        const DWORD before = index;
        auto location = query_header(request.h, WINHTTP_QUERY_LOCATION, &index);
        if (!location) break;
        response.locations.push_back(std::string(dovrin::text::trim_blanks_and_line_ends(header_bytes(*location))));
        if (index == before) break;
    }

    // A body that cannot be read whole counts as empty.
    std::string received;
    for (;;) {
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request.h, &available)) {
            received.clear();
            break;
        }
        if (available == 0) break;
        const std::size_t at = received.size();
        received.resize(at + available);
        DWORD read = 0;
        if (!::WinHttpReadData(request.h, received.data() + at, available, &read)) {
            received.clear();
            break;
        }
        received.resize(at + read);
        if (read == 0) break;
    }
    response.body = std::move(received);
    outcome.result = std::move(response);
    return outcome;
}

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Call {
    WireRequest request;
    Outcome outcome;
    std::unique_ptr<DoneChannel> done;
};

}  // namespace

asio::awaitable<std::expected<WireResponse, WireFailure>> send_once(WireRequest request) {
    auto call = std::make_shared<Call>();
    call->request = std::move(request);
    call->done = std::make_unique<DoneChannel>(co_await asio::this_coro::executor, 1);
    try {
        std::thread([call] {
            call->outcome = perform(call->request);
            call->done->try_send(boost::system::error_code());
        }).detach();
    } catch (const std::system_error&) {
        co_return std::unexpected(WireFailure::send);
    }
    co_await call->done->async_receive(asio::use_awaitable);
    co_return std::move(call->outcome.result);
}

}  // namespace dovrin
