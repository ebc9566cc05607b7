#include "support/temp_dir.h"

#include "platform/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace dovrin::test {
namespace {

using Value = std::optional<std::filesystem::path>;

// Unset and set-but-empty are different states to the program (an empty
// runtime folder variable means the working directory), so the fixture must
// keep them apart both while it is in force and after it has gone.
TEST(ScopedEnvTest, SetsAndPutsBackUnsetEmptyAndValues) {
    constexpr const char* name = "DOVRIN_SUPPORT_TEST_VARIABLE";
    const Value states[] = {std::nullopt, std::filesystem::path(), std::filesystem::path("a b")};
    for (const auto& before : states) {
        for (const auto& during : states) {
            std::optional<ScopedEnv> outer;
            outer.emplace(name, before);
            {
                ScopedEnv inner(name, during);
                EXPECT_EQ(platform::environment_path(name), during);
            }
            EXPECT_EQ(platform::environment_path(name), before);
            outer.reset();
        }
    }
}

TEST(TempDirTest, FreshEmptyFolderGoesWithWhatItHolds) {
    std::filesystem::path kept;
    {
        TempDir a("dovrin-support"), b("dovrin-support");
        kept = a.path;
        EXPECT_NE(a.path, b.path);
        EXPECT_TRUE(std::filesystem::is_empty(a.path));
        write_text(a.path / "x" / "y.txt", "bytes\n");
        EXPECT_EQ(read_text(a.path / "x" / "y.txt"), "bytes\n");
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// A file that is still open somewhere (on Windows it cannot go, or stays
// listed, until it is closed) holds the removal up for a while, not for good.
TEST(TempDirTest, RemoveTreeWaitsForAFileStillOpen) {
    using namespace std::chrono_literals;
    TempDir root("dovrin-support");
    const std::filesystem::path tree = root.path / "tree";
    write_text(tree / "a" / "held.txt", "x");
    write_text(tree / "b.txt", "y");
    auto held = std::make_unique<std::ofstream>(tree / "a" / "held.txt", std::ios::app);
    ASSERT_TRUE(held->is_open());
    std::thread closer([&] {
        std::this_thread::sleep_for(300ms);
        held.reset();
    });
    EXPECT_TRUE(remove_tree(tree));
    closer.join();
    EXPECT_FALSE(std::filesystem::exists(tree));
    EXPECT_TRUE(remove_tree(tree)) << "nothing there is nothing left";
}

}  // namespace
}  // namespace dovrin::test
