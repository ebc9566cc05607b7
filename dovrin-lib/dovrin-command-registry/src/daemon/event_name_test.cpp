#include "daemon/event_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* what;
    std::string name;
    bool valid;
};

TEST(EventName, Table) {
    const Case cases[] = {
        {"empty passes", "", true},
        {"kebab with family prefix", "dovrin-session-changed", true},
        {"all four punctuation marks", "app:custom/x_y-z", true},
        {"Chinese letters", "切换面板", true},
        {"accented letters", "événement", true},
        {"digits of other scripts", "x\xd9\xa3", true},  // ARABIC-INDIC DIGIT THREE
        {"roman numeral (letter number)", "\xe2\x85\xa0", true},
        {"superscript two (other number)", "\xc2\xb2", true},
        {"blank", "a b", false},
        {"dot", "a.b", false},
        {"asterisk", "*", false},
        {"tab", "a\tb", false},
        {"emoji", "\xf0\x9f\x98\x80", false},
        {"NUL", std::string("a\0b", 3), false},
        {"broken UTF-8", "a\xff", false},
        {"truncated UTF-8", "\xe5\x88", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dovrin::is_valid_event_name(c.name), c.valid) << c.what;
}

}  // namespace
