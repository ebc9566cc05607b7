// Raw bytes into an HTTP/2 connection of the control server: after the
// client preface, any frames. The connection must end cleanly, whatever it
// is sent; the server's first bytes are its SETTINGS frame.
#include "socket_session.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::string_view frames(reinterpret_cast<const char*>(data), size);
    const std::string replies = fuzz_support::serve_parts({preface, frames});
    // Frame header: length (3), type (1) = SETTINGS (4).
    if (replies.size() < 9 || replies[3] != 4) std::abort();
    return 0;
}
