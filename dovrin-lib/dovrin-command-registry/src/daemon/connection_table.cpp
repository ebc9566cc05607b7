#include "daemon/connection_table.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <iterator>

namespace dovrin {

namespace asio = boost::asio;

std::size_t max_open_connections(std::size_t descriptor_limit) {
    // Keep a share of the descriptors for the program (its windows, files,
    // forwarded calls) and for the listener itself.
    const std::size_t reserve = descriptor_limit > 512 ? 128 : descriptor_limit / 4;
    return descriptor_limit > reserve + 8 ? descriptor_limit - reserve : 8;
}

std::shared_ptr<ConnectionSlot> ConnectionTable::admit(asio::any_io_executor worker) {
    std::lock_guard lock(mutex_);
    if (slots_.size() >= max_open_ && !evict_one_locked()) return nullptr;
    auto slot = std::make_shared<ConnectionSlot>();
    slot->worker = std::move(worker);
    slot->since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    slot->table = this;
    slots_.push_back(slot);
    slot->where = std::prev(slots_.end());
    peak_ = std::max(peak_, slots_.size());
    return slot;
}

void ConnectionTable::leave(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.table != this) return;
    slot.table = nullptr;
    slots_.erase(slot.where);
    if (slot.evicting.load(std::memory_order_relaxed)) --evicting_;
    if (peak_ >= drain_peak && slots_.size() <= peak_ / 2) {
        peak_ = slots_.size();
        if (drained_) drained_();
    }
}

void ConnectionTable::eviction_declined(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.table != this || !slot.evicting.load(std::memory_order_relaxed)) return;
    slot.evicting.store(false, std::memory_order_relaxed);
    --evicting_;
    // Admitting beyond the size was paid for by this eviction: find another.
    if (slots_.size() > max_open_ + evicting_) evict_one_locked();
}

bool ConnectionTable::evict_one() {
    std::lock_guard lock(mutex_);
    return evict_one_locked();
}

bool ConnectionTable::evict_one_locked() {
    // Idle connections first, then those waiting on their clients; the
    // longest wait first within each. Busy ones are never asked.
    std::shared_ptr<ConnectionSlot> oldest;
    auto oldest_activity = Activity::busy;
    auto oldest_since = std::chrono::steady_clock::rep{};
    for (const auto& slot : slots_) {
        const auto activity = slot->activity.load(std::memory_order_relaxed);
        if (activity == Activity::busy || slot->evicting.load(std::memory_order_relaxed)) continue;
        const auto since = slot->since.load(std::memory_order_relaxed);
        if (!oldest || activity < oldest_activity || (activity == oldest_activity && since < oldest_since)) {
            oldest = slot;
            oldest_activity = activity;
            oldest_since = since;
        }
    }
    if (!oldest) return false;
    oldest->evicting.store(true, std::memory_order_relaxed);
    ++evicting_;
    asio::post(oldest->worker, [oldest] {
        // On the connection's worker, where its close (and so its leaving
        // the table) also runs: `table` cannot change under this.
        const bool gone = oldest->on_evict && oldest->on_evict();
        if (!gone && oldest->table) oldest->table->eviction_declined(*oldest);
    });
    return true;
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

}  // namespace dovrin
