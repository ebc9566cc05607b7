// The control request reader on any body: a result or an error of one of its
// two classes with a position, never a crash.
#include "daemon/control_req.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto request = dovrin::read_control_req(body);
    if (!request && request.error().text.find(" at line ") == std::string::npos) std::abort();
    return 0;
}
