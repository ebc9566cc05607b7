#pragma once
// The program's native command table: the commands a page calls by name.
// It knows nothing of the web view; the host hands it each call whose name
// is not one of its own "plugin:" commands.

#include "daemon/credential.h"
#include "json/value.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrin {

// The arguments of a call: a JSON value (normally an object of camelCase
// members), or raw bytes when the page sent a binary body instead.
struct CommandPayload {
    enum class Kind { Json, Raw } kind = Kind::Json;
    json::Value json;
    std::string raw;

    static CommandPayload of_json(json::Value v) { return {Kind::Json, std::move(v), {}}; }
    static CommandPayload of_raw(std::string bytes) { return {Kind::Raw, {}, std::move(bytes)}; }
};

struct CommandCall {
    std::string name;
    CommandPayload payload;
};

// State registered at start and handed to the commands that need it.
struct CommandState {
    PontalDaemonAuth auth;
};

// Resolved: the answer as compact JSON text. Rejected: the error text.
using CommandAnswer = std::expected<std::string, std::string>;

// The answer of a known command; none for a name the table does not know,
// which the caller rejects with `command_not_found`.
[[nodiscard]] std::optional<CommandAnswer> invoke_handler(const CommandCall& call, const CommandState& state);

// "Command {} not found".
[[nodiscard]] std::string command_not_found(std::string_view name);

}  // namespace dovrin
