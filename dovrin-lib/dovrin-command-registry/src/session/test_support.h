#pragma once
// A fresh runtime directory per test, with DOVRIN_SESSION_RUNTIME_DIR and
// HOME pointed into it.

#include "session/commands.h"
#include "session/store.h"
#include "session/test_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dovrin::test {

class SessionDirTest : public ::testing::Test {
protected:
    std::filesystem::path file(std::string_view name) const { return dir / name; }
    void put(std::string_view name, std::string_view text) const { write_text(file(name), text); }
    std::string get(std::string_view name) const { return read_text(file(name)); }
    bool exists(std::string_view name) const { return std::filesystem::exists(file(name)); }

    TempDir temp_dir{"dovrin-session"};
    std::filesystem::path root = temp_dir.path, dir = root / "runtime";
    ScopedEnv runtime_env{"DOVRIN_SESSION_RUNTIME_DIR", dir};
    ScopedEnv home_env{"HOME", root / "home"};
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

// The write arguments that store `s` (no expected session).
inline WriteSessionArgs args_of(const Session& s) {
    return WriteSessionArgs{s, std::nullopt};
}

}  // namespace dovrin::test
