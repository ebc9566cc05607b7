// The JSON reader on any bytes: it never fails badly, and what it reads
// survives being written and read again unchanged.
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = dovrin::json::parse(text);
    (void)dovrin::json::parse_first(text);
    if (!value) return 0;
    const std::string written = dovrin::json::write_compact(*value);
    auto again = dovrin::json::parse(written);
    if (!again) std::abort();  // what the writer wrote does not read back
    if (!(*again == *value)) std::abort();
    if (dovrin::json::write_compact(*again) != written) std::abort();
    return 0;
}
