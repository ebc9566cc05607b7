#include "commands/command_args.h"

#include "json/error.h"
#include "json/reader.h"

namespace dovrin {

CommandPayload payload_of_text(std::string_view json_text) {
    auto value = json::parse(json_text);
    if (!value) return UnreadableArgs{value.error().message_with_position()};
    return std::move(*value);
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::expected<const json::Value*, std::string> CommandArgs::member(std::string_view key, bool required) const {
    if (std::holds_alternative<RawArgs>(payload_)) {
        return std::unexpected(invalid(key, "command " + std::string(command_) + " expected a value for key " +
                                                std::string(key) + " but the IPC call used a bytes payload"));
    }
    if (const auto* unreadable = std::get_if<UnreadableArgs>(&payload_)) {
        return std::unexpected(invalid(key, unreadable->error));
    }
    const json::Value* value = std::get<json::Value>(payload_).find(key);
    if (value == nullptr && required) {
        return std::unexpected(
            invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
    }
    return value;
}

std::expected<std::uint64_t, std::string> CommandArgs::unsigned_int(std::string_view key, std::uint64_t max,
                                                                     std::string_view type) const {
    auto value = member(key, true);
    if (!value) return std::unexpected(value.error());
    const json::Value& v = **value;
    if (!v.is_u64()) return std::unexpected(invalid(key, json::invalid_type(json::describe(v), type)));
    if (v.as_u64() > max) {
        return std::unexpected(invalid(key, json::invalid_value("integer `" + std::to_string(v.as_u64()) + "`", type)));
    }
    return v.as_u64();
}

std::string CommandArgs::invalid(std::string_view key, std::string_view detail) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(detail);
}

}  // namespace dovrin
