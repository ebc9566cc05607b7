#pragma once
// A call from a page to a command, as the web-view host hands it on: the
// command's name and its arguments, read once.

#include "json/value.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrin {

// Bytes that the page sent in place of JSON arguments.
using RawArgs = std::vector<std::uint8_t>;

// Argument text that is no JSON value (only a page that goes around the
// bridge's JSON.stringify sends it): the reader's message, with its position.
struct UnreadableArgs {
    std::string error;
};

using CommandPayload = std::variant<json::Value, RawArgs, UnreadableArgs>;

struct CommandCall {
    std::string name;
    CommandPayload payload = json::Value(json::Object{});
};

// Resolved: the answer as compact JSON text. Rejected: the error text.
using CommandAnswer = std::expected<std::string, std::string>;

// The arguments of a call that sent them as JSON text.
[[nodiscard]] CommandPayload payload_of_text(std::string_view json_text);

// "Command {} not found": the rejection of a name that no command answers.
[[nodiscard]] std::string command_not_found(std::string_view name);

}  // namespace dovrin
