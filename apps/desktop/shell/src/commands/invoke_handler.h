#pragma once
// The program's native command table: the commands a page calls by name.
// It knows nothing of the web view; the host hands it each call whose name
// is not one of its own "plugin:" commands.

#include "commands/command_call.h"
#include "daemon/credential.h"

#include <optional>

namespace dovrin {

// State registered at start and handed to the commands that need it.
struct CommandState {
    PontalDaemonAuth auth;
};

// The answer of a known command; none for a name the table does not know,
// which the caller rejects with `command_not_found`.
[[nodiscard]] std::optional<CommandAnswer> invoke_handler(const CommandCall& call, const CommandState& state);

}  // namespace dovrin
