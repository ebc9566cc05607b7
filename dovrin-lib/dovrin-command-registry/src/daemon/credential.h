#pragma once
// The credential that a page stores for the control server's forwarded API
// calls. It lives only in memory, shared between the command that sets it
// (main thread) and the request handling that copies it (runtime workers).

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace dovrin {

struct UserToken {
    std::string token;     // never empty while stored
    std::string api_base;  // as the page gave it; may be empty
    std::optional<std::string> org_id;

    bool operator==(const UserToken&) const = default;
};

inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

// A shared handle on one slot: copies share the slot. Readers share the lock,
// the writer is exclusive; a writer that fails while holding it marks the
// slot as failed for good, and every later access is refused.
class PontalDaemonAuth {
public:
    // Copies the stored credential under the read lock.
    [[nodiscard]] std::expected<std::optional<UserToken>, std::string> read() const;

    // Runs `change` on the stored value under the write lock. If it throws,
    // the failure mark is set and the exception goes on.
    template <class F>
    [[nodiscard]] std::expected<void, std::string> with_write_lock(F&& change) const {
        std::unique_lock lock(cell_->mutex);
        if (cell_->failed) return std::unexpected(std::string(poisoned_lock_text));
        try {
            change(cell_->value);
        } catch (...) {
            cell_->failed = true;
            throw;
        }
        return {};
    }

private:
    struct Cell {
        mutable std::shared_mutex mutex;
        bool failed = false;
        std::optional<UserToken> value;
    };
    friend PontalDaemonAuth new_daemon_auth();
    std::shared_ptr<Cell> cell_;
};

// A new, empty slot.
[[nodiscard]] PontalDaemonAuth new_daemon_auth();

// Stores {token, api_base, org_id}, or clears the slot when `token` is empty.
[[nodiscard]] std::expected<void, std::string> set_daemon_user_token(
    const PontalDaemonAuth& state, std::string token, std::string api_base,
    std::optional<std::string> org_id);

}  // namespace dovrin
