#pragma once
// The session watcher's tests: a recorder of emitted events and a fixture
// that steps the watcher by hand over a fresh runtime directory.

#include "session_watch/session_watch.h"

#include "json/writer.h"
#include "session/store.h"
#include "session/test_support.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dovrin {

using test::sample_session;

// Thread-safe record of emitted events as "name payload" lines.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;

    WatchEmit emitter() {
        return [this](const std::string& name, json::Value payload) {
            std::lock_guard lock(m);
            events.push_back(name + " " + json::write_compact(payload));
            cv.notify_all();
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(m);
        return std::exchange(events, {});
    }
};

class SessionWatcher : public test::SessionDirTest {
protected:
    void store(const Session& s) { put("dovrin-session.json", session_to_json(s)); }
    std::vector<std::string> step() {
        watch_step(previous, rec.emitter());
        return rec.take();
    }
    Recorder rec;
    std::optional<Session> previous;
};

}  // namespace dovrin
