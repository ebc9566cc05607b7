// The listeners of one page: which of its callbacks hears which event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin::host {

// A new document starts with none.
class EventRegistry {
public:
    struct Listener {
        std::uint64_t id;
        std::uint32_t handler;  // the page's callback id
    };

    std::uint64_t listen(std::string event, std::uint32_t handler);
    void unlisten(std::string_view event, std::uint64_t id);
    [[nodiscard]] std::vector<Listener> listeners(std::string_view event) const;
    void clear() { entries_.clear(); }

private:
    struct Entry {
        std::string event;
        Listener listener;
    };
    std::uint64_t next_id_ = 1;
    std::vector<Entry> entries_;
};

}  // namespace dovrin::host
