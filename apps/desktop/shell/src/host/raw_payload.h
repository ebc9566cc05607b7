// A raw payload as the bridge sends it: a string whose characters are the
// bytes (U+0000 to U+00FF), here in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin::host {

// At most this many bytes.
inline constexpr std::size_t max_raw_payload = 2 * 1024 * 1024;
inline constexpr std::string_view raw_payload_not_bytes = "IPC call refused: a raw payload must be a string of bytes";

// The bytes of a raw payload, or the rejection of a payload that holds a
// character above U+00FF or more than max_raw_payload bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> raw_payload_bytes(std::string_view utf8);

}  // namespace dovrin::host
