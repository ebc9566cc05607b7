#pragma once
// The requests that every client of the control server must see answered
// alike, with the answers: routing, method, media type, the body's syntax
// and shape, the token, the two roads and the size limit. Each suite sends
// them with its own client (the handler without sockets, real clients on
// Linux, in-process clients under Wine) and compares what comes back.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace dovrin::test {

struct ControlAnswer {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string allow;         // empty: no Allow header
    std::string body;
};

struct ControlCase {
    const char* what;
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    std::optional<std::string> body;  // none: no body at all
    ControlAnswer expected;
};

// The cases for a server whose control token is `token` (64 lower-case hex
// digits), with no credential stored and an app handler that takes every
// event.
inline std::vector<ControlCase> control_cases(const std::string& token) {
    const std::string json_type = "application/json";
    const std::string text_type = "text/plain; charset=utf-8";
    auto json = [&](unsigned status, std::string body) { return ControlAnswer{status, json_type, "", std::move(body)}; };
    auto text = [&](unsigned status, std::string body) { return ControlAnswer{status, text_type, "", std::move(body)}; };
    auto with_token = [](const std::string& t, const std::string& rest) { return R"({"token":")" + t + rest; };
    auto emit = [&](const std::string& t) { return with_token(t, R"(","kind":"emit","target":"t"})"); };

    const std::string other_token = token.substr(0, 63) + (token[63] == 'a' ? "b" : "a");
    std::string upper_token = token;
    for (char& c : upper_token)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    constexpr std::size_t limit = 2'097'152;
    const std::string padded_exact = emit(token) + std::string(limit - emit(token).size(), ' ');
    const ControlAnswer ok = json(200, R"({"ok":true})");
    const ControlAnswer not_allowed{405, "", "POST", ""};
    const ControlAnswer not_found{404, "", "", ""};
    const ControlAnswer wrong_type = text(415, "Expected request with `Content-Type: application/json`");
    const ControlAnswer bad_token = json(401, R"({"error":"bad token"})");
    std::string deep_path;
    for (int i = 0; i < 126; ++i) deep_path += "[0]";

    return {
        {"emit", "POST", "/control", json_type, emit(token), ok},
        {"query string plays no part", "POST", "/control?x=1", json_type, emit(token), ok},
        {"+json subtype", "POST", "/control", "application/vnd.dovrin+json", emit(token), ok},
        {"upper case with charset", "POST", "/control", "APPLICATION/JSON; charset=utf-8", emit(token), ok},
        {"GET", "GET", "/control", std::nullopt, std::nullopt, not_allowed},
        {"PUT with JSON", "PUT", "/control", json_type, emit(token), not_allowed},
        {"OPTIONS", "OPTIONS", "/control", std::nullopt, std::nullopt, not_allowed},
        {"root", "POST", "/", json_type, emit(token), not_found},
        {"trailing slash", "POST", "/control/", json_type, emit(token), not_found},
        {"case of the path", "POST", "/Control", json_type, emit(token), not_found},
        {"text type", "POST", "/control", "text/plain", emit(token), wrong_type},
        {"no type", "POST", "/control", std::nullopt, emit(token), wrong_type},
        {"wrong token, not JSON type", "POST", "/control", "text/plain", emit("x"), wrong_type},
        {"wrong token, body not JSON", "POST", "/control", json_type, R"({"token":"x",)",
         text(400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 13")},
        {"empty body", "POST", "/control", json_type, "",
         text(400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0")},
        {"missing token", "POST", "/control", json_type, "{}",
         text(422, "Failed to deserialize the JSON body into the target type: missing field `token` at line 1 column 2")},
        {"token of the wrong type", "POST", "/control", json_type, R"({"token":5,"kind":"x"})",
         text(422, "Failed to deserialize the JSON body into the target type: token: invalid type: integer `5`, "
                   "expected a string at line 1 column 10")},
        {"wrong token", "POST", "/control", json_type, emit(other_token), bad_token},
        {"token in upper case", "POST", "/control", json_type, emit(upper_token), bad_token},
        {"token with a trailing character", "POST", "/control", json_type, with_token(token, R"(x","kind":"api"})"),
         bad_token},
        {"text after the value", "POST", "/control", json_type, emit(token) + " not json at all", ok},
        {"kind API is not forwarded", "POST", "/control", json_type, with_token(token, R"(","kind":"API"})"),
         json(400, R"~({"error":"pontal daemon 不支持 API (白名单外)"})~")},
        {"api while not signed in", "POST", "/control", json_type, with_token(token, R"(","kind":"api"})"),
         json(400, R"~({"error":"桌面端未登录(无当前用户凭证)"})~")},
        {"body of exactly the limit", "POST", "/control", json_type, padded_exact, ok},
        {"one byte over the limit", "POST", "/control", json_type, padded_exact + " ",
         text(413, "Failed to buffer the request body: length limit exceeded")},
        {"one byte over the limit, not JSON", "POST", "/control", json_type, std::string(limit + 1, ' '),
         text(413, "Failed to buffer the request body: length limit exceeded")},
        {"nesting past the limit", "POST", "/control", json_type,
         R"({"token":"x","kind":"k","args":)" + std::string(200, '[') + std::string(200, ']') + "}",
         text(400, "Failed to parse the request body as JSON: args" + deep_path +
                       ": recursion limit exceeded at line 1 column 158")},
    };
}

}  // namespace dovrin::test
