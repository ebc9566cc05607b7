#pragma once
// A fresh runtime directory per test, with DOVRIN_SESSION_RUNTIME_DIR and
// HOME pointed into it.

#include "session/store.h"
#include "session/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dovrin::testing {

class SessionDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("dovrin-session");
        dir = root / "runtime";
        set_env("DOVRIN_SESSION_RUNTIME_DIR", dir);
        set_env("HOME", root / "home");
    }
    void TearDown() override {
        unset_env("DOVRIN_SESSION_RUNTIME_DIR");
        std::filesystem::remove_all(root);
    }

    std::filesystem::path file(std::string_view name) const { return dir / name; }
    void put(std::string_view name, std::string_view text) const {
        std::filesystem::create_directories(dir);
        std::ofstream(file(name), std::ios::binary) << text;
    }
    std::string get(std::string_view name) const {
        std::ifstream in(file(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists(std::string_view name) const { return std::filesystem::exists(file(name)); }

    std::filesystem::path root, dir;
};

inline Session sample_session(std::string access = "a1", std::int64_t expires = 1000) {
    Session s;
    s.access_token = std::move(access);
    s.refresh_token = "r1";
    s.expires_at = expires;
    s.org_id = "o1";
    s.user_key = "u1:o1";
    s.scopes = {"pontal:code:read"};
    s.updated_at = 5;
    s.updated_by = "localhost";
    return s;
}

}  // namespace dovrin::testing
