#include "raw_payload.h"

namespace dovrin::host {

std::expected<std::vector<std::uint8_t>, std::string> raw_payload_bytes(std::string_view utf8) {
    // U+0000 to U+007F are one byte in UTF-8, U+0080 to U+00FF two (C2 or C3,
    // then a continuation byte): every character takes one or two.
    std::size_t count = 0;
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80 ? 1 : 0;
    if (count > max_raw_payload) {
        return std::unexpected("IPC call refused: a raw payload of " + std::to_string(count) +
                               " bytes is over the limit of " + std::to_string(max_raw_payload) + " bytes");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(count);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes.push_back(c);
            continue;
        }
        const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        if ((c != 0xC2 && c != 0xC3) || (next & 0xC0) != 0x80) return std::unexpected(std::string(raw_payload_not_bytes));
        bytes.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (next & 0x3F)));
        ++i;
    }
    return bytes;
}

}  // namespace dovrin::host
