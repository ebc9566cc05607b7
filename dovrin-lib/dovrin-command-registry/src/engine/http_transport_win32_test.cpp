// The proxy of the user's Internet Settings: used when no proxy variable is
// set, with its bypass list; a variable wins over it.
#include "engine/api_http.h"
#include "support/backend.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using dovrin::test::Arrival;
using dovrin::test::Backend;
using dovrin::test::response;

const wchar_t* const connections_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t* const settings_value = L"DefaultConnectionSettings";

// The settings record as the system keeps it: version, counter, flags, then
// the proxy, the bypass list and the configuration script's address, each
// as a length and its characters.
std::vector<BYTE> connection_settings(const std::string& proxy, const std::string& bypass) {
    std::vector<BYTE> out;
    auto put_dword = [&](DWORD v) {
        const auto* p = reinterpret_cast<const BYTE*>(&v);
        out.insert(out.end(), p, p + sizeof v);
    };
    auto put_text = [&](const std::string& s) {
        put_dword(static_cast<DWORD>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    };
    put_dword(0x46);
    put_dword(1);
    put_dword(0x1 | 0x2);  // direct, and through the named proxy
    put_text(proxy);
    put_text(bypass);
    put_text("");
    out.resize(out.size() + 32, 0);
    return out;
}

// Sets the record for the test and puts back what was there.
class InternetSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, connections_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                                    nullptr),
                  ERROR_SUCCESS);
        DWORD size = 0, type = 0;
        if (::RegQueryValueExW(key_, settings_value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            saved_.emplace(size);
            ::RegQueryValueExW(key_, settings_value, nullptr, &type, saved_->data(), &size);
        }
    }
    void TearDown() override {
        if (saved_)
            ::RegSetValueExW(key_, settings_value, 0, REG_BINARY, saved_->data(), static_cast<DWORD>(saved_->size()));
        else
            ::RegDeleteValueW(key_, settings_value);
        ::RegCloseKey(key_);
    }
    void set(const std::string& proxy, const std::string& bypass) {
        const auto record = connection_settings(proxy, bypass);
        ASSERT_EQ(::RegSetValueExW(key_, settings_value, 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size())),
                  ERROR_SUCCESS);
    }
    std::string via(const Backend& backend) {
        asio::io_context io;
        auto call = asio::co_spawn(io, dovrin::forward_api_request({backend.base(), "t"}, "GET", "p", {}), asio::use_future);
        io.run();
        auto r = call.get();
        return r ? dovrin::json::write_compact(*r) : r.error();
    }

    // No proxy variable, unless a case sets one.
    dovrin::test::ScopedEnv http_proxy_{"HTTP_PROXY", std::nullopt};
    dovrin::test::ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
    dovrin::test::ScopedEnv no_proxy_{"NO_PROXY", std::nullopt};
    HKEY key_ = nullptr;
    std::optional<std::vector<BYTE>> saved_;
};

Backend answering(const std::string& name) {
    return Backend([name](const Arrival&) { return response(200, "OK", "application/json", R"({"via":")" + name + "\"}"); });
}

TEST_F(InternetSettings, TheirProxyCarriesCallsUnlessBypassedOrAVariableIsSet) {
    Backend backend = answering("direct");
    Backend settings_proxy = answering("settings");
    Backend variable_proxy = answering("variable");
    const std::string settings_address = "127.0.0.1:" + std::to_string(settings_proxy.port());

    set(settings_address, "");
    EXPECT_EQ(via(backend), R"({"via":"settings"})");
    set(settings_address, "example.org;127.0.0.1");
    EXPECT_EQ(via(backend), R"({"via":"direct"})");

    set(settings_address, "");
    {
        const dovrin::test::ScopedEnv variable("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(variable_proxy.port()));
        EXPECT_EQ(via(backend), R"({"via":"variable"})");
    }
    {
        // A variable that names no proxy leaves the choice to the settings.
        const dovrin::test::ScopedEnv blank("HTTP_PROXY", " ");
        EXPECT_EQ(via(backend), R"({"via":"settings"})");
    }
}

}  // namespace
