// URL parsing on any text, alone and against a base: whatever parses is
// written back as printable ASCII that parses again to the same URL. The
// text is also taken as a host name in any script: its ASCII form, when it
// has one, is a fixed point of the same processing, and normalization and
// Punycode undo themselves.
#include "engine/url.h"
#include "text/idna.h"
#include "text/normalize.h"
#include "text/punycode.h"
#include "text/utf8.h"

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

std::u32string code_points(std::string_view bytes) {
    const std::string text = dovrin::text::utf8_lossy(bytes);
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();)
        if (auto c = dovrin::text::next_code_point(text, pos)) out += *c;
        else std::abort();
    return out;
}

void check_host_processing(std::string_view bytes) {
    using namespace dovrin::text;
    const std::u32string domain = code_points(bytes);

    const std::u32string normalized = nfc(domain);
    if (nfc(normalized) != normalized) std::abort();

    if (auto encoded = punycode_encode(domain)) {
        for (char c : *encoded)
            if (static_cast<unsigned char>(c) >= 0x80) std::abort();
        if (punycode_decode(*encoded) != domain) std::abort();
    }
    if (auto decoded = punycode_decode(bytes)) {
        auto again = punycode_encode(*decoded);
        if (!again || punycode_decode(*again) != *decoded) std::abort();
    }

    if (auto ascii = idna_to_ascii(domain)) {
        std::u32string wide;
        for (char c : *ascii) {
            if (static_cast<unsigned char>(c) >= 0x80) std::abort();
            wide += static_cast<char32_t>(c);
        }
        auto again = idna_to_ascii(wide);
        if (!again || *again != *ascii) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The base up to the first NUL, then the text resolved against it.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_host_processing(text);
    const auto nul = text.find('\0');
    auto base = dovrin::parse_url(text.substr(0, nul));
    if (base) check_round_trip(*base);
    if (nul == std::string_view::npos) return 0;
    auto url = dovrin::parse_url(text.substr(nul + 1), base ? &*base : nullptr);
    if (url) check_round_trip(*url);
    return 0;
}
