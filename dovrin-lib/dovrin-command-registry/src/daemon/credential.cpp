#include "daemon/credential.h"

namespace dovrin {

std::expected<std::optional<UserToken>, std::string> PontalDaemonAuth::read() const {
    std::shared_lock lock(cell_->mutex);
    if (cell_->failed) return std::unexpected(std::string(poisoned_lock_text));
    return cell_->value;
}

PontalDaemonAuth new_daemon_auth() {
    PontalDaemonAuth auth;
    auth.cell_ = std::make_shared<PontalDaemonAuth::Cell>();
    return auth;
}

std::expected<void, std::string> set_daemon_user_token(const PontalDaemonAuth& state,
                                                       std::string token, std::string api_base,
                                                       std::optional<std::string> org_id) {
    // Built before the lock is taken: the lock only covers the swap.
    std::optional<UserToken> next;
    if (!token.empty()) next = UserToken{std::move(token), std::move(api_base), std::move(org_id)};
    return state.with_write_lock([&](std::optional<UserToken>& slot) { slot = std::move(next); });
}

}  // namespace dovrin
