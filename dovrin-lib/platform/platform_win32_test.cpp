#include "platform/error.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/system.h"

#include <gtest/gtest.h>

namespace dovrin::platform {
namespace {

// Under Wine the system's messages are Wine's own wording.
TEST(OsErrorTest, TextIsTheSystemMessageAndTheWindowsCode) {
    const std::string text = OsError{2}.text();
    EXPECT_TRUE(text == "The system cannot find the file specified. (os error 2)" ||
                text == "File not found. (os error 2)")
        << text;
}

}  // namespace
}  // namespace dovrin::platform
