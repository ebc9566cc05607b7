// URL parsing on any text, alone and against a base: whatever parses is
// written back as printable ASCII that parses again to the same URL.
#include "engine/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_round_trip(const dovrin::Url& url) {
    const std::string href = url.href();
    for (char c : href)
        if (c <= 0x20 || c >= 0x7f) std::abort();
    auto again = dovrin::parse_url(href);
    if (!again || !(*again == url)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The base up to the first NUL, then the text resolved against it.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto nul = text.find('\0');
    auto base = dovrin::parse_url(text.substr(0, nul));
    if (base) check_round_trip(*base);
    if (nul == std::string_view::npos) return 0;
    auto url = dovrin::parse_url(text.substr(nul + 1), base ? &*base : nullptr);
    if (url) check_round_trip(*url);
    return 0;
}
