// The script that hands one event to one listener's callback in the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovrin::host {

// The payload arrives exactly as the JSON value it is; the script does
// nothing in a document whose address is not of the app origin.
[[nodiscard]] std::string delivery_script(std::uint32_t handler, std::string_view event, std::uint64_t id,
                                          std::string_view payload_json);

}  // namespace dovrin::host
