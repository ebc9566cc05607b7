#pragma once
// Reads a call's arguments by key. Every rejection names the key and the
// command in the one form that the page's callers know:
// "invalid args `{key}` for command `{command}`: {detail}".

#include "commands/command_call.h"
#include "json/convert.h"
#include "json/record.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dovrin {

class CommandArgs {
public:
    // `command` is the name that the rejections give; both are kept by reference.
    CommandArgs(std::string_view command, const CommandPayload& payload) : command_(command), payload_(payload) {}

    // The member, or null when it is absent and not required. Raw bytes,
    // unreadable text and a missing required member are rejected.
    [[nodiscard]] std::expected<const json::Value*, std::string> member(std::string_view key, bool required) const;

    template <class T>
    [[nodiscard]] std::expected<T, std::string> required(std::string_view key) const {
        auto value = member(key, true);
        if (!value) return std::unexpected(value.error());
        T out{};
        if (auto read = json::from_value(**value, out); !read) return std::unexpected(invalid(key, read.error().text()));
        return out;
    }

    // A non-negative integer up to `max`, `type` naming it in rejections ("u32").
    [[nodiscard]] std::expected<std::uint64_t, std::string> unsigned_int(std::string_view key, std::uint64_t max,
                                                                         std::string_view type) const;

    // A record read member by member in the order of its fields: the first
    // member that fails is the one named. Absent optional members keep their
    // defaults.
    template <class T>
    [[nodiscard]] std::expected<T, std::string> record(const json::Record<T>& rec) const {
        T out{};
        for (const auto& field : rec.fields) {
            auto value = member(field.key, field.presence == json::Presence::Required);
            if (!value) return std::unexpected(value.error());
            if (*value == nullptr) continue;
            json::Source source(**value);
            if (auto read = field.read(source, out); !read) {
                return std::unexpected(invalid(field.key, read.error().text()));
            }
        }
        return out;
    }

    // The rejection of the argument `key`.
    [[nodiscard]] std::string invalid(std::string_view key, std::string_view detail) const;

private:
    std::string_view command_;
    const CommandPayload& payload_;
};

}  // namespace dovrin
