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
        {"ideograph beyond the first plane", "\xf0\xa0\x80\x80", true},   // U+20000
        {"mathematical bold digit zero", "\xf0\x9d\x9f\x8e", true},      // U+1D7CE
        {"combining mark that counts as a letter", "\xe0\xa4\xbe", true},  // DEVANAGARI VOWEL SIGN AA
        {"plain combining accent", "e\xcc\x81", false},                   // U+0301
        {"unassigned", "\xcd\xb8", false},                                // U+0378
        {"private use", "\xee\x80\x80", false},                          // U+E000
        {"blank", "a b", false},
        {"dot", "a.b", false},
        {"asterisk", "*", false},
        {"tab", "a\tb", false},
        {"emoji", "\xf0\x9f\x98\x80", false},
        {"NUL", std::string("a\0b", 3), false},
        {"broken UTF-8", "a\xff", false},
        {"truncated UTF-8", "\xe5\x88", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three-byte A", "\xe0\x81\x81", false},
        {"encoded surrogate", "\xed\xa0\x80", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
        {"lone continuation byte", "\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dovrin::is_valid_event_name(c.name), c.valid) << c.what;
}

}  // namespace
