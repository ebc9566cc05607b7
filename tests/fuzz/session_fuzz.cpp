// The session file reader on any bytes: a session it accepts is written back
// to the same session.
#include "session/record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto session = dovrin::session_from_json(text);
    if (!session) {
        if (session.error().empty()) std::abort();  // every refusal says why
        return 0;
    }
    const std::string written = dovrin::session_to_json(*session);
    auto again = dovrin::session_from_json(written);
    if (!again || !(*again == *session)) std::abort();
    return 0;
}
