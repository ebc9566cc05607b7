#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dovrin::json {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(JsonTestSuite, AcceptsEveryYAndRejectsEveryN) {
    std::filesystem::path dir = JSON_TEST_SUITE_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int y = 0, n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        auto text = slurp(entry.path());
        if (name.starts_with("y_")) {
            ++y;
            auto v = parse(text);
            EXPECT_TRUE(v.has_value()) << name << ": " << v.error().text();
        } else if (name.starts_with("n_")) {
            ++n;
            EXPECT_FALSE(parse(text).has_value()) << name;
        } else if (name.starts_with("i_")) {
            (void)parse(text);  // either outcome; it must only not crash
        }
    }
    EXPECT_GT(y, 90);
    EXPECT_GT(n, 180);
}

// Mutated inputs either fail cleanly or give a value that survives a
// write/read round trip unchanged (run under ASan/UBSan in the debug build).
TEST(JsonRobustness, MutatedInputsFailCleanlyOrRoundTrip) {
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(JSON_TEST_SUITE_DIR))
        if (entry.path().filename().string().starts_with("y_")) seeds.push_back(slurp(entry.path()));
    ASSERT_FALSE(seeds.empty());
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const char alphabet[] = "{}[]:,\"\\u0123456789abcdefeE.+-ntrufals \t\n\x00\xff\xc3\xa9";
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[next() % seeds.size()];
        int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t at = text.empty() ? 0 : next() % (text.size() + 1);
            char c = alphabet[next() % (sizeof alphabet - 1)];
            switch (next() % 3) {
                case 0: text.insert(text.begin() + static_cast<long>(at), c); break;
                case 1: if (at < text.size()) text[at] = c; break;
                default: if (at < text.size()) text.erase(at, 1);
            }
        }
        auto v = parse(text);
        if (!v) continue;
        ++parsed;
        auto again = parse(write_compact(*v));
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(write_compact(*again), write_compact(*v)) << text;
    }
    EXPECT_GT(parsed, 0);
}

TEST(JsonNumbers, KeepIntegersAndFallBackToDoubles) {
    struct Case {
        const char* text;
        Value expected;
    } cases[] = {
        {"0", Value(std::uint64_t{0})},
        {"18446744073709551615", Value(std::uint64_t{18446744073709551615ULL})},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-1", Value(std::int64_t{-1})},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"-0", Value(-0.0)},
        {"1.0", Value(1.0)},
        {"1e3", Value(1000.0)},
        {"1E-2", Value(0.01)},
        {"1e-400", Value(0.0)},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->storage().index(), c.expected.storage().index()) << c.text;
        EXPECT_EQ(*v, c.expected) << c.text;
    }
    EXPECT_TRUE(std::signbit(parse("-0")->as_double()));
}

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
    struct Case {
        double d;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},       {1000.0, "1000.0"}, {-0.0, "-0.0"},  {0.0, "0.0"},
        {0.1, "0.1"},       {1e16, "1e16"},     {1e15, "1000000000000000.0"},
        {1e21, "1e21"},     {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-7, "1e-7"},
        {123.456, "123.456"}, {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"}, {-2.5, "-2.5"},     {18446744073709551616.0, "1.8446744073709552e19"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_double(out, c.d);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(parse(out)->as_double(), c.d) << out;
    }
}

TEST(JsonWriter, CompactWithSortedKeysAndMinimalEscapes) {
    auto v = parse(R"({"b":[1,-2,1.5,true,null],"a":"q\"b\\t\t\u001f/é\u007f","a":"last"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(write_compact(*v), R"({"a":"last","b":[1,-2,1.5,true,null]})");
    std::string s;
    append_string(s, "q\"b\\\t\x1f/é\x7f\b\f\n\r");
    EXPECT_EQ(s, "\"q\\\"b\\\\\\t\\u001f/é\x7f\\b\\f\\n\\r\"");
}

TEST(JsonDescribe, FoundValues) {
    EXPECT_EQ(describe(Value()), "null");
    EXPECT_EQ(describe(Value(true)), "boolean `true`");
    EXPECT_EQ(describe(Value(5)), "integer `5`");
    EXPECT_EQ(describe(Value(-5)), "integer `-5`");
    EXPECT_EQ(describe(Value(1000.0)), "floating point `1000.0`");
    EXPECT_EQ(describe(Value(-0.0)), "floating point `-0.0`");
    EXPECT_EQ(describe(Value(std::string("a\"\\\t\r\n\0\x1f\u00e9", 10))),
              "string \"a\\\"\\\\\\t\\r\\n\\0\\u{1f}\u00e9\"");
    EXPECT_EQ(describe(*parse("[]")), "sequence");
    EXPECT_EQ(describe(*parse("{}")), "map");
}

TEST(JsonErrors, SyntaxMessagesAndPositions) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[1,2", "[2]: EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "a: expected `:` at line 1 column 6"},
        {"[1 2]", "[1]: expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1e999", "number out of range at line 1 column 5"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "[1]: trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"[\n1,\n  x]", "[1]: expected value at line 3 column 3"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().text(), c.error) << c.text;
        EXPECT_EQ(v.error().cls, ErrorClass::Syntax);
    }
}

TEST(JsonErrors, PathsNameTheFailingMember) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"args":{"list":[1,2,x]}})", "args.list[2]: expected value at line 1 column 22"},
        {R"({"args":{1:2}})", "args.?: key must be a string at line 1 column 10"},
        {R"({"a":[1 2]})", "a[1]: expected `,` or `]` at line 1 column 9"},
        {R"([[1,{"k":tru}]])", "[0][1].k: expected ident at line 1 column 13"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().text(), c.error) << c.text;
    }
}

TEST(JsonNesting, AllowsLevel127AndRefuses128) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok));
    std::string deep = std::string(128, '[') + std::string(128, ']');
    auto v = parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "recursion limit exceeded");
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_FALSE(parse(std::string(100000, '[')));
    EXPECT_FALSE(parse(std::string(100000, '{') ));
}

TEST(JsonParse, FirstValueOnlyIgnoresWhatFollows) {
    auto v = parse_first("{\"a\":1} not json");
    ASSERT_TRUE(v);
    EXPECT_EQ(write_compact(*v), "{\"a\":1}");
    EXPECT_FALSE(parse("{\"a\":1} not json"));
}

// A record with every kind of field, in both forms.
struct Sample {
    std::string name;
    std::optional<std::string> note;
    std::int64_t when = 0;
    std::vector<std::string> tags;
    Value extra;
};
constexpr Field<Sample> sample_fields[] = {
    field<&Sample::name>("name", Presence::Required),
    field<&Sample::note>("note", Presence::Defaulted),
    field<&Sample::when>("when", Presence::Required),
    field<&Sample::tags>("tags", Presence::Defaulted),
    field<&Sample::extra>("extra", Presence::Defaulted),
};
constexpr Record<Sample> sample_record{"Sample", sample_fields};

TEST(JsonRecord, ReadsObjectAndArrayForms) {
    auto a = read_record(std::string_view(R"({"when":-3,"x":{"deep":[1]},"name":"n","tags":["a","b"]})"),
                         sample_record);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->name, "n");
    EXPECT_EQ(a->note, std::nullopt);
    EXPECT_EQ(a->when, -3);
    EXPECT_EQ(a->tags, (std::vector<std::string>{"a", "b"}));
    auto b = read_record(std::string_view(R"(["n",null,-3,["a","b"]])"), sample_record);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->tags, a->tags);
    EXPECT_TRUE(b->extra.is_null());
}

TEST(JsonRecord, MessagesWithPositions) {
    struct Case {
        const char* text;
        const char* error;
        ErrorClass cls;
    } cases[] = {
        {"{}", "missing field `name` at line 1 column 2", ErrorClass::Data},
        {R"({"name":"a","name":null})", "duplicate field `name` at line 1 column 18", ErrorClass::Data},
        {R"({"name":5})", "name: invalid type: integer `5`, expected a string at line 1 column 9", ErrorClass::Data},
        {R"({"name":"a","when":1.0})", "when: invalid type: floating point `1.0`, expected i64 at line 1 column 22", ErrorClass::Data},
        {R"({"name":"a","when":9223372036854775808})", "when: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 38", ErrorClass::Data},
        {R"({"name":"a","when":1,"tags":null})", "tags: invalid type: null, expected a sequence at line 1 column 32", ErrorClass::Data},
        {R"({"name":"a","when":1,"tags":["x",1]})", "tags[1]: invalid type: integer `1`, expected a string at line 1 column 34", ErrorClass::Data},
        {R"({"name":{}})", "name: invalid type: map, expected a string at line 1 column 8", ErrorClass::Data},
        {R"(["a"])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 5", ErrorClass::Data},
        {R"(["a",null,1,[],null,6])", "trailing characters at line 1 column 21", ErrorClass::Syntax},
        {R"(["a",null,1,[],null,])", "trailing comma at line 1 column 21", ErrorClass::Syntax},
        {"\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 3", ErrorClass::Data},
        {R"({"name":"a","when":1} x)", "trailing characters at line 1 column 23", ErrorClass::Syntax},
    };
    for (const auto& c : cases) {
        auto r = read_record(std::string_view(c.text), sample_record);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
        EXPECT_EQ(r.error().cls, c.cls) << c.text;
    }
}

TEST(JsonRecord, FromParsedValue) {
    auto ok = read_record(*parse(R"({"when":1,"name":"n","other":[1]})"), sample_record);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->when, 1);
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"true", "invalid type: boolean `true`, expected struct Sample"},
        {R"({"name":"n"})", "missing field `when`"},
        {R"(["n"])", "invalid length 2, expected struct Sample with 5 elements"},
        {R"(["n",null,1,[],null,null])", "invalid length 6, expected fewer elements in array"},
        {R"({"name":"n","when":-0})", "invalid type: floating point `-0.0`, expected i64"},
    };
    for (const auto& c : cases) {
        auto r = read_record(*parse(c.text), sample_record);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace dovrin::json
