#include "session/record.h"

#include <gtest/gtest.h>

namespace dovrin {
namespace {

Session minimal() {
    Session s;
    s.access_token = "a";
    s.refresh_token = "r";
    s.expires_at = 10;
    s.updated_at = 20;
    s.updated_by = "desktop";
    return s;
}

TEST(SessionFile, LayoutOfAMinimalRecord) {
    EXPECT_EQ(session_to_json(minimal()),
              "{\n"
              "  \"version\": 1,\n"
              "  \"accessToken\": \"a\",\n"
              "  \"refreshToken\": \"r\",\n"
              "  \"expiresAt\": 10,\n"
              "  \"scopes\": [],\n"
              "  \"updatedAt\": 20,\n"
              "  \"updatedBy\": \"desktop\"\n"
              "}");
    EXPECT_EQ(session_from_json(session_to_json(minimal())).value(), minimal());
}

TEST(SessionFile, LayoutOfAFullRecord) {
    Session s = minimal();
    s.id_token = "i";
    s.org_id = "o";
    s.user_key = "";
    s.expires_at = -9223372036854775807 - 1;
    s.scopes = {"s1", "s2"};
    EXPECT_EQ(session_to_json(s),
              "{\n"
              "  \"version\": 1,\n"
              "  \"accessToken\": \"a\",\n"
              "  \"refreshToken\": \"r\",\n"
              "  \"idToken\": \"i\",\n"
              "  \"expiresAt\": -9223372036854775808,\n"
              "  \"orgId\": \"o\",\n"
              "  \"userKey\": \"\",\n"
              "  \"scopes\": [\n"
              "    \"s1\",\n"
              "    \"s2\"\n"
              "  ],\n"
              "  \"updatedAt\": 20,\n"
              "  \"updatedBy\": \"desktop\"\n"
              "}");
    EXPECT_EQ(session_from_json(session_to_json(s)).value(), s);
}

TEST(SessionFile, EscapesOnlyWhatJsonRequires) {
    Session s = minimal();
    s.updated_by = "q\"b\\t\t\x1f/é";
    auto text = session_to_json(s);
    EXPECT_NE(text.find(R"("updatedBy": "q\"b\\t\t\u001f/é")"), std::string::npos) << text;
    EXPECT_EQ(session_from_json(text).value(), s);
}

constexpr const char* base_members =
    R"("accessToken":"a","refreshToken":"r","expiresAt":1,"updatedAt":2,"updatedBy":"u")";

std::string with(const std::string& extra) { return std::string("{") + base_members + extra + "}"; }

TEST(SessionFile, ReadingRules) {
    struct Case {
        std::string text;
        bool ok;
        const char* what;
    } cases[] = {
        {with(R"(,"version":2)"), true, "any version in range"},
        {with(R"(,"version":4294967295)"), true, "largest version"},
        {with(R"(,"version":-1)"), false, "negative version"},
        {with(R"(,"version":4294967296)"), false, "version above u32"},
        {with(R"(,"version":1.0)"), false, "version as float"},
        {with(R"(,"version":1,"idToken":null,"orgId":null,"userKey":null)"), true, "null optionals"},
        {with(R"(,"version":1,"scopes":null)"), false, "null scopes"},
        {with(R"(,"version":1,"scopes":["a",1])"), false, "scope not a string"},
        {with(R"(,"version":1,"version":1)"), false, "repeated key"},
        {with(R"(,"version":1,"idToken":null,"idToken":"x")"), false, "repeated key after null"},
        {with(R"(,"version":1,"other":1,"other":{"deep":[1,2]})"), true, "other keys repeat freely"},
        {with(R"(,"version":1,"other":[1,})"), false, "other key with invalid JSON"},
        {with(R"(,"version":1,"AccessToken":"x")"), true, "differently cased key is another key"},
        {"{" + std::string(R"("version":1,"AccessToken":"a","refreshToken":"r","expiresAt":1,"updatedAt":2,"updatedBy":"u")") + "}", false, "AccessToken does not count"},
        {with(R"(,"version":1,"expiresAt":9223372036854775808)"), false, "expiresAt above i64"},
        {"\xEF\xBB\xBF" + with(R"(,"version":1)"), false, "byte-order mark"},
        {" \t\r\n" + with(R"(,"version":1)") + " \t\r\n", true, "whitespace around"},
        {with(R"(,"version":1)") + "{}", false, "second object"},
        {with(R"(,"version":1)") + std::string(1, '\0'), false, "NUL after"},
        {"", false, "empty"},
        {"null", false, "null"},
        {"{}", false, "no version"},
        {R"([1,"a","r",null,1,null,null,[],2,"u"])", true, "array form"},
        {R"([1,"a","r",null,1,null,null,[],2])", false, "nine elements"},
        {R"([1,"a","r",null,1,null,null,[],2,"u",3])", false, "eleven elements"},
    };
    for (const auto& c : cases) {
        auto s = session_from_json(c.text);
        EXPECT_EQ(s.has_value(), c.ok) << c.what << (s ? "" : ": " + s.error());
    }
}

TEST(SessionFile, NumbersThatAreFloatsAreRejected) {
    for (const char* v : {"1e3", "1.0", "-0", "9223372036854775808"}) {
        std::string text = std::string(R"({"version":1,"accessToken":"a","refreshToken":"r","expiresAt":)") + v +
                           R"(,"updatedAt":2,"updatedBy":"u"})";
        EXPECT_FALSE(session_from_json(text)) << v;
    }
    std::string text = R"({"version":1,"accessToken":"a","refreshToken":"r","expiresAt":-9223372036854775808,"updatedAt":2,"updatedBy":"u"})";
    EXPECT_EQ(session_from_json(text).value().expires_at, std::numeric_limits<std::int64_t>::min());
}

TEST(SessionFile, MessagesOfTheReader) {
    EXPECT_EQ(session_from_json(R"([1,"a","r"])").error(),
              "invalid length 4, expected struct Session with 10 elements at line 1 column 11");
    EXPECT_EQ(session_from_json(with("")).error(), "missing field `version` at line 1 column 82");
    auto dup = session_from_json(with(R"(,"version":1,"scopes":[],"scopes":[])"));
    EXPECT_EQ(dup.error().substr(0, 25), "duplicate field `scopes` ");
}

TEST(SessionFile, NullIdTokenIsAbsentAndLeftOutOnWrite) {
    auto s = session_from_json(with(R"(,"version":1,"idToken":null)"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id_token, std::nullopt);
    EXPECT_EQ(session_to_json(*s).find("idToken"), std::string::npos);
}

TEST(SessionFile, MutatedFilesFailCleanlyOrRoundTrip) {
    Session s = minimal();
    s.id_token = "i";
    s.scopes = {"a", "b"};
    const std::string seed = session_to_json(s);
    std::uint64_t state = 88172645463325252ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const char alphabet[] = "{}[]:,\"\\0123456789.e-nul \n\xff";
    for (int round = 0; round < 5000; ++round) {
        std::string text = seed;
        for (int e = 0; e < 3; ++e) {
            size_t at = next() % text.size();
            if (next() % 2) text[at] = alphabet[next() % (sizeof alphabet - 1)];
            else text.erase(at, 1);
        }
        auto r = session_from_json(text);
        if (!r) continue;
        EXPECT_EQ(session_from_json(session_to_json(*r)).value(), *r) << text;
    }
}

TEST(SessionViewJson, CompactWithNullsForAbsentTexts) {
    SessionView v{false, "a", "r", std::nullopt, 5, std::nullopt, "__legacy__", {"s1", "s2"}, "desktop", 7};
    EXPECT_EQ(session_view_to_json(v),
              R"({"loggedOut":false,"accessToken":"a","refreshToken":"r","idToken":null,"expiresAt":5,)"
              R"("orgId":null,"userKey":"__legacy__","scopes":["s1","s2"],"updatedBy":"desktop","updatedAt":7})");
    v.logged_out = true;
    v.id_token = "i";
    v.org_id = "o";
    v.scopes = {};
    EXPECT_EQ(session_view_to_json(v),
              R"({"loggedOut":true,"accessToken":"a","refreshToken":"r","idToken":"i","expiresAt":5,)"
              R"("orgId":"o","userKey":"__legacy__","scopes":[],"updatedBy":"desktop","updatedAt":7})");
}

TEST(WriteGuard, Readings) {
    auto read = [](const char* text) { return write_guard_from_value(*json::parse(text)); };
    EXPECT_EQ(read("{}").value(), SessionWriteGuard{});
    EXPECT_EQ(read("[null,null,null,null]").value(), SessionWriteGuard{});
    EXPECT_EQ(read(R"({"accessToken":"a","refreshToken":"r","userKey":"u","updatedAt":-5,"x":{}})").value(),
              (SessionWriteGuard{"a", "r", "u", -5}));
    EXPECT_EQ(read(R"(["a","r","u",7])").value(), (SessionWriteGuard{"a", "r", "u", 7}));

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"[null,null,null]", "invalid length 3, expected struct SessionWriteGuard with 4 elements"},
        {"[null,null,null,null,null]", "invalid length 5, expected fewer elements in array"},
        {R"({"updatedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"updatedAt":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"updatedAt":"5"})", "invalid type: string \"5\", expected i64"},
        {R"({"accessToken":5})", "invalid type: integer `5`, expected a string"},
        {"true", "invalid type: boolean `true`, expected struct SessionWriteGuard"},
        {R"({"userKey":1,"accessToken":false})", "invalid type: boolean `false`, expected a string"},
        {R"([1,null,null,null,null])", "invalid type: integer `1`, expected a string"},
        // Members are judged in key order: updatedAt before userKey.
        {R"({"userKey":5,"updatedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"([null,null,null,"5"])", "invalid type: string \"5\", expected i64"},
    };
    for (const auto& c : cases) {
        auto g = read(c.text);
        ASSERT_FALSE(g) << c.text;
        EXPECT_EQ(g.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace dovrin
