#include "event_registry.h"

#include <algorithm>

namespace dovrin::host {

std::uint64_t EventRegistry::listen(std::string event, std::uint32_t handler) {
    const std::uint64_t id = next_id_++;
    entries_.push_back({std::move(event), {id, handler}});
    return id;
}

void EventRegistry::unlisten(std::string_view event, std::uint64_t id) {
    std::erase_if(entries_, [&](const Entry& e) { return e.listener.id == id && e.event == event; });
}

std::vector<EventRegistry::Listener> EventRegistry::listeners(std::string_view event) const {
    std::vector<Listener> out;
    for (const Entry& e : entries_) {
        if (e.event == event) out.push_back(e.listener);
    }
    return out;
}

}  // namespace dovrin::host
