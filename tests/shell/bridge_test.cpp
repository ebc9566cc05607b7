#include <gtest/gtest.h>

#include <set>

#include "app_origin.h"
#include "bridge_script.h"
#include "builtin_commands.h"
#include "delivery_script.h"
#include "json/writer.h"
#include "raw_payload.h"

namespace dovrin::host {
namespace {

CommandCall call(std::string name, std::string_view args = "{}") { return {std::move(name), payload_of_text(args)}; }

struct Emitted {
    std::string event;
    std::string payload;
};

// A page's context with a command table that knows two names.
struct Page {
    EventRegistry registry;
    std::vector<Emitted> emitted;
    std::vector<std::string> table_calls;
    BridgeContext context{
        compiled_config_for_tests(),
        registry,
        [this](std::string_view event, const json::Value& payload) {
            emitted.push_back({std::string(event), json::write_compact(payload)});
        },
        [](std::string_view name) { return name.find(' ') == std::string_view::npos; },
        [this](const CommandCall& r) -> std::optional<CommandAnswer> {
            table_calls.push_back(r.name);
            if (r.name == "read_session_credential") return CommandAnswer("null");
            if (r.name == "write_session_credential") return CommandAnswer(std::unexpected("session lock busy"));
            if (r.name == "plugin:shadow|x") return CommandAnswer("1");
            return std::nullopt;
        },
    };

    static const AppConfig& compiled_config_for_tests() {
        static const AppConfig config{.product_name = "dovrin-pontal-console",
                                      .version = "0.1.1",
                                      .identifier = "com.dovrin.pontal.console",
                                      .window = {}};
        return config;
    }

    CommandAnswer run(const CommandCall& r) { return dispatch_call(context, r); }
};

TEST(Dispatch, AnswersBuiltInsAndTheCommandTable) {
    const struct {
        const char* name;
        const char* answer;     // resolved JSON, or
        const char* rejection;  // rejected text
    } cases[] = {
        {"plugin:app|version", "\"0.1.1\"", nullptr},
        {"plugin:app|name", "\"dovrin-pontal-console\"", nullptr},
        {"plugin:app|identifier", "\"com.dovrin.pontal.console\"", nullptr},
        {"plugin:app|nonexistent", nullptr, "Command plugin:app|nonexistent not found"},
        {"plugin:event|nope", nullptr, "Command plugin:event|nope not found"},
        {"plugin:path|resolve_directory", nullptr, "Command plugin:path|resolve_directory not found"},
        {"plugin:dialog|open", nullptr, "Command plugin:dialog|open not found"},
        // "plugin:" names never reach the command table.
        {"plugin:shadow|x", nullptr, "Command plugin:shadow|x not found"},
        {"read_session_credential", "null", nullptr},
        {"write_session_credential", nullptr, "session lock busy"},
        {"Read_session_credential", nullptr, "Command Read_session_credential not found"},
        {"read_session_credential ", nullptr, "Command read_session_credential  not found"},
        {"get_velmora_status", nullptr, "Command get_velmora_status not found"},
        {"", nullptr, "Command  not found"},
    };
    for (const auto& c : cases) {
        Page page;
        const auto outcome = page.run(call(c.name));
        if (c.answer != nullptr) {
            ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
            EXPECT_EQ(*outcome, c.answer) << c.name;
        } else {
            ASSERT_FALSE(outcome.has_value()) << c.name;
            EXPECT_EQ(outcome.error(), c.rejection) << c.name;
        }
    }
}

TEST(Dispatch, PluginNamesNeverReachTheTable) {
    Page page;
    (void)page.run(call("plugin:shadow|x"));
    (void)page.run(call("plugin:app|version"));
    (void)page.run(call("get_velmora_status"));
    EXPECT_EQ(page.table_calls, std::vector<std::string>{"get_velmora_status"});
}

TEST(Events, ListenUnlistenAndEmitByExactName) {
    Page page;
    auto first = page.run(
        call("plugin:event|listen", R"({"event":"dovrin-session-changed","target":{"kind":"Any"},"handler":7})"));
    auto second = page.run(
        call("plugin:event|listen", R"({"event":"dovrin-session-changed","target":{"kind":"Any"},"handler":8})"));
    auto other = page.run(
        call("plugin:event|listen", R"({"event":"dovrin-identity-changed","target":{"kind":"Any"},"handler":9})"));
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(*first, "1");
    EXPECT_EQ(*second, "2");
    EXPECT_EQ(*other, "3");

    auto listeners = page.registry.listeners("dovrin-session-changed");
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(listeners[0].handler, 7u);
    EXPECT_EQ(listeners[1].handler, 8u);
    EXPECT_TRUE(page.registry.listeners("dovrin-session").empty());
    EXPECT_TRUE(page.registry.listeners("Dovrin-session-changed").empty());

    // Unlisten needs the right name as well as the id.
    EXPECT_EQ(*page.run(call("plugin:event|unlisten", R"({"event":"dovrin-identity-changed","eventId":1})")), "null");
    EXPECT_EQ(page.registry.listeners("dovrin-session-changed").size(), 2u);
    EXPECT_EQ(*page.run(call("plugin:event|unlisten", R"({"event":"dovrin-session-changed","eventId":1})")), "null");
    listeners = page.registry.listeners("dovrin-session-changed");
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].id, 2u);
    // Unknown ids are no error.
    EXPECT_EQ(*page.run(call("plugin:event|unlisten", R"({"event":"x","eventId":99})")), "null");

    EXPECT_EQ(*page.run(call("plugin:event|emit", R"({"event":"x:y","payload":{"b":[1,2],"a":null}})")), "null");
    EXPECT_EQ(*page.run(call("plugin:event|emit", R"({"event":"no-payload"})")), "null");
    EXPECT_EQ(*page.run(call("plugin:event|emit_to", R"({"target":{"kind":"Any"},"event":"t","payload":"s"})")),
              "null");
    ASSERT_EQ(page.emitted.size(), 3u);
    EXPECT_EQ(page.emitted[0].event, "x:y");
    EXPECT_EQ(page.emitted[0].payload, R"({"a":null,"b":[1,2]})");
    EXPECT_EQ(page.emitted[1].payload, "null");
    EXPECT_EQ(page.emitted[2].payload, "\"s\"");

    page.registry.clear();
    EXPECT_TRUE(page.registry.listeners("dovrin-session-changed").empty());
}

TEST(Events, BadArgumentsAreRejectedWithTheirKey) {
    const struct {
        const char* name;
        CommandCall request;
        const char* rejection;
    } cases[] = {
        {"missing event", call("plugin:event|listen", R"({"handler":1})"),
         "invalid args `event` for command `listen`: command listen missing required key event"},
        {"args not an object", call("plugin:event|listen", "[1]"),
         "invalid args `event` for command `listen`: command listen missing required key event"},
        {"event not a string", call("plugin:event|listen", R"({"event":5,"handler":1})"),
         "invalid args `event` for command `listen`: invalid type: integer `5`, expected a string"},
        {"invalid event name", call("plugin:event|listen", R"({"event":"a b","handler":1})"),
         "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, "
         "`/`, `:` and `_`."},
        {"handler a string", call("plugin:event|listen", R"({"event":"e","handler":"7"})"),
         "invalid args `handler` for command `listen`: invalid type: string \"7\", expected u32"},
        {"handler negative", call("plugin:event|listen", R"({"event":"e","handler":-1})"),
         "invalid args `handler` for command `listen`: invalid type: integer `-1`, expected u32"},
        {"handler too large", call("plugin:event|listen", R"({"event":"e","handler":4294967296})"),
         "invalid args `handler` for command `listen`: invalid value: integer `4294967296`, expected u32"},
        {"eventId missing", call("plugin:event|unlisten", R"({"event":"e"})"),
         "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
        {"emit to a bad name", call("plugin:event|emit", R"({"event":"a b"})"),
         "invalid args `event` for command `emit`: Event name must include only alphanumeric characters, `-`, "
         "`/`, `:` and `_`."},
        {"bytes payload", CommandCall{"plugin:event|listen", RawArgs{1, 2}},
         "invalid args `event` for command `listen`: command listen expected a value for key event but the IPC "
         "call used a bytes payload"},
        {"args not JSON", call("plugin:event|emit", "{"),
         "invalid args `event` for command `emit`: EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) {
        Page page;
        const auto outcome = page.run(c.request);
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error(), c.rejection) << c.name;
        EXPECT_TRUE(page.emitted.empty()) << c.name;
        EXPECT_TRUE(page.registry.listeners("e").empty()) << c.name;
    }
}

TEST(Origin, OnlyTheAppOrigin) {
    const struct {
        const char* uri;
        bool app;
    } cases[] = {
        {"dovrin://localhost/", true},
        {"dovrin://localhost", true},
        {"dovrin://localhost/dashboard?x=1#y", true},
        {"dovrin://localhost.example.com/", false},
        {"dovrin://localhost:8080/", false},
        {"dovrin://localhostx/", false},
        {"dovrin://other/", false},
        {"http://localhost/", false},
        {"http://127.0.0.1:4200/auth/sso/feishu/authorize", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.uri), c.app) << c.uri;
}

TEST(Delivery, EscapesTheEventNameAndCarriesThePayloadAsText) {
    EXPECT_EQ(delivery_script(7, "dovrin-session-changed", 3, "null"),
              R"JS(if(location.protocol==="dovrin:"&&location.host==="localhost"&&window.__DOVRIN_IPC__))JS"
              R"JS(window.__DOVRIN_IPC__.__deliver(7,JSON.parse()JS"
              R"JS("{\"event\":\"dovrin-session-changed\",\"id\":3,\"payload\":null}"));)JS");
    EXPECT_EQ(delivery_script(1, "a\"</script>\\", 2, "{\"k\":[1]}"),
              R"JS(if(location.protocol==="dovrin:"&&location.host==="localhost"&&window.__DOVRIN_IPC__))JS"
              R"JS(window.__DOVRIN_IPC__.__deliver(1,JSON.parse()JS"
              R"JS("{\"event\":\"a\\\"</script>\\\\\",\"id\":2,\"payload\":{\"k\":[1]}}"));)JS");
}

TEST(RawPayload, CharactersAreTheBytesUpToTheLimit) {
    const std::string not_bytes = "IPC call refused: a raw payload must be a string of bytes";
    const struct {
        const char* name;
        std::string utf8;
        std::expected<std::vector<std::uint8_t>, std::string> bytes;
    } cases[] = {
        {"empty", "", std::vector<std::uint8_t>{}},
        {"ASCII and NUL", std::string("a\0\x7f", 3), std::vector<std::uint8_t>{0x61, 0, 0x7f}},
        {"U+0080 and U+00FF", "\xC2\x80\xC3\xBF", std::vector<std::uint8_t>{0x80, 0xff}},
        {"U+0100", "\xC4\x80", std::unexpected(not_bytes)},
        {"overlong NUL", "\xC0\x80", std::unexpected(not_bytes)},
        {"lead byte at the end", "a\xC3", std::unexpected(not_bytes)},
        {"lead byte without continuation", "\xC3" "a", std::unexpected(not_bytes)},
        {"lone continuation", "\x80", std::unexpected(not_bytes)},
        {"U+20AC", "\xE2\x82\xAC", std::unexpected(not_bytes)},
        {"at the limit", std::string(max_raw_payload, 'x'), std::vector<std::uint8_t>(max_raw_payload, 'x')},
        {"one byte over", std::string(max_raw_payload + 1, 'x'),
         std::unexpected("IPC call refused: a raw payload of 2097153 bytes is over the limit of 2097152 bytes")},
        {"over in two-byte characters", [] {
             std::string s;
             for (std::size_t i = 0; i <= max_raw_payload; ++i) s += "\xC3\xBF";
             return s;
         }(),
         std::unexpected("IPC call refused: a raw payload of 2097153 bytes is over the limit of 2097152 bytes")},
    };
    for (const auto& c : cases) {
        const auto bytes = raw_payload_bytes(c.utf8);
        ASSERT_EQ(bytes.has_value(), c.bytes.has_value()) << c.name << ": " << (bytes ? "bytes" : bytes.error());
        if (bytes)
            EXPECT_TRUE(*bytes == *c.bytes) << c.name;
        else
            EXPECT_EQ(bytes.error(), c.bytes.error()) << c.name;
    }
}

TEST(BridgeScript, CarriesTheKeyAndTheChannelName) {
    const std::string script = bridge_script("0123abcd");
    EXPECT_NE(script.find("const key = '0123abcd';"), std::string::npos);
    EXPECT_NE(script.find("handlers.dovrinIpc"), std::string::npos);
    EXPECT_EQ(script.find('@'), std::string::npos);
}

}  // namespace
}  // namespace dovrin::host
