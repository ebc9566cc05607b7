#include "daemon/control_req.h"

#include <gtest/gtest.h>

namespace dovrin {
namespace {

using Class = ControlReqError::Class;

TEST(ControlReqReader, ErrorTextsAndPositions) {
    struct Case {
        std::string body;
        std::string text;
        Class cls;
    };
    std::vector<Case> cases = {
        {"{}", "missing field `token` at line 1 column 2", Class::Data},
        {R"({"token":"t"})", "missing field `kind` at line 1 column 13", Class::Data},
        {"{\n}", "missing field `token` at line 2 column 1", Class::Data},
        {R"({"token":5,"kind":"x"})", "token: invalid type: integer `5`, expected a string at line 1 column 10", Class::Data},
        {R"({"token":null,"kind":"x"})", "token: invalid type: null, expected a string at line 1 column 13", Class::Data},
        {R"({"kind":{}})", "kind: invalid type: map, expected a string at line 1 column 8", Class::Data},
        {R"({"kind":"a","kind":"b"})", "duplicate field `kind` at line 1 column 18", Class::Data},
        {"[]", "invalid length 0, expected struct ControlReq with 7 elements at line 1 column 2", Class::Data},
        {R"(["t"])", "invalid length 1, expected struct ControlReq with 7 elements at line 1 column 5", Class::Data},
        {R"([5,"k"])", "[0]: invalid type: integer `5`, expected a string at line 1 column 2", Class::Data},
        {"null", "invalid type: null, expected struct ControlReq at line 1 column 4", Class::Data},
        {"", "EOF while parsing a value at line 1 column 0", Class::Syntax},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", Class::Syntax},
        {R"(["t","k","x",{"a":1},"GET","/p",null,8])", "trailing characters at line 1 column 38", Class::Syntax},
        {R"(["t","k","x",{"a":1},"GET","/p",null,])", "trailing comma at line 1 column 38", Class::Syntax},
        {R"({"token":"t","kind":"k","args":{"list":[0,1,tru]}})", "args.list[2]: expected ident at line 1 column 48", Class::Syntax},
        {R"({"token":"t","kind":"k","args":{5:1}})", "args.?: key must be a string at line 1 column 33", Class::Syntax},
        {R"({"token":"t","x":[1,}],"kind":"k"})", "x: expected value at line 1 column 21", Class::Syntax},
        {R"({5:1})", "key must be a string at line 1 column 2", Class::Syntax},
    };
    // The record is the first level: the 127th bracket inside "body" is the 128th.
    std::string deep_path = "body";
    for (int i = 0; i < 126; ++i) deep_path += "[0]";
    cases.push_back({R"({"token":"t","kind":"k","body":)" + std::string(127, '[') + std::string(127, ']') + "}",
                     deep_path + ": recursion limit exceeded at line 1 column 158", Class::Syntax});
    for (const auto& c : cases) {
        auto r = read_control_req(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().text, c.text) << c.body;
        EXPECT_EQ(r.error().cls, c.cls) << c.body;
    }
}

TEST(ControlReqReader, AcceptedRecords) {
    auto a = read_control_req(R"({"token":"t","kind":"k","Token":1,"x":[1,{"y":2}]})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->token, "t");
    EXPECT_EQ(a->kind, "k");
    EXPECT_EQ(a->target, "");
    EXPECT_EQ(a->method, "");
    EXPECT_EQ(a->path, "");
    EXPECT_TRUE(a->args.is_null());
    EXPECT_TRUE(a->body.is_null());

    auto trailing = read_control_req(R"({"token":"t","kind":"k"} not json at all {)");
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->kind, "k");

    auto seq = read_control_req(R"(["t","k","x",{"a":1},"GET","/p",null])");
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->target, "x");
    EXPECT_EQ(json::write_compact(seq->args), R"({"a":1})");
    EXPECT_EQ(seq->method, "GET");
    EXPECT_EQ(seq->path, "/p");
    EXPECT_TRUE(read_control_req(R"(["t","k"])"));

    auto escaped = read_control_req(R"({"\u0074oken":"t","kind":"k"})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->token, "t");

    auto sorted = read_control_req(R"({"token":"t","kind":"k","args":{"b":1,"a":2,"a":3}})");
    ASSERT_TRUE(sorted);
    EXPECT_EQ(json::write_compact(sorted->args), R"({"a":3,"b":1})");

    // 127 levels in all, the record being the first.
    auto deep = read_control_req(R"({"token":"t","kind":"k","body":)" + std::string(126, '[') +
                                 std::string(126, ']') + "}");
    EXPECT_TRUE(deep);
}

// Each key fills its own field, matched byte for byte; keys that only look
// alike are skipped.
TEST(ControlReqReader, EachKeyFillsItsOwnField) {
    auto r = read_control_req(R"({"token":"a","kind":"b","target":"c","args":1,"method":"d","path":"e","body":2,)"
                              R"("Token":"x","token ":"y"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->token, "a");
    EXPECT_EQ(r->kind, "b");
    EXPECT_EQ(r->target, "c");
    EXPECT_EQ(json::write_compact(r->args), "1");
    EXPECT_EQ(r->method, "d");
    EXPECT_EQ(r->path, "e");
    EXPECT_EQ(json::write_compact(r->body), "2");
}

}  // namespace
}  // namespace dovrin
