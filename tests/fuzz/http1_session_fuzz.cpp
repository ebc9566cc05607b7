// Raw bytes into an HTTP/1.1 connection of the control server, whole and
// then split in two at a point the input chooses: the replies must be the
// same however the bytes arrive. Input: one byte for the split point (as a
// fraction of the rest), then the bytes the client sends.
#include "socket_session.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // The HTTP/2 preface opens another target's connection.
    if (bytes.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) return 0;
    const std::size_t split = bytes.size() * data[0] / 255;

    const std::string whole = fuzz_support::serve_parts({bytes});
    const std::string parts = fuzz_support::serve_parts({bytes.substr(0, split), bytes.substr(split)});
    if (whole != parts) std::abort();
    return 0;
}
