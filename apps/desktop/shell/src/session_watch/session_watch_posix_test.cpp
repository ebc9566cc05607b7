// The watcher against special files where the session file should be
// (POSIX only: FIFOs, device links, a forked child with a time limit).

#include "session/posix_child.h"
#include "session_watch/watch_fixture.h"

#include <sys/stat.h>

namespace dovrin {
namespace {

TEST_F(SessionWatcher, SpecialFileReadsAsNoSessionWithoutStallingTheThread) {
    using V = std::vector<std::string>;
    const V logout = {"dovrin-session-changed null", "dovrin-identity-changed null"};
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
        store(sample_session());
        step();
        std::filesystem::remove(file("dovrin-session.json"));
        if (fifo) ASSERT_EQ(::mkfifo(file("dovrin-session.json").c_str(), 0600), 0);
        else std::filesystem::create_symlink("/dev/zero", file("dovrin-session.json"));
        int code = test::run_in_child([&] { return step() == logout && !previous ? 0 : 1; });
        EXPECT_EQ(code, 0) << "(-1: hung)";
        std::filesystem::remove(file("dovrin-session.json"));
    }
}

}  // namespace
}  // namespace dovrin
