// Charset decoding on any bytes, in every encoding and through any
// Content-Type: the text that comes out is always valid UTF-8.
#include "engine/charset.h"
#include "text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: which encoding; then a Content-Type up to the first NUL,
    // then the body.
    const auto encodings = dovrin::all_encodings();
    const std::string_view encoding = encodings[data[0] % encodings.size()];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!dovrin::text::is_valid_utf8(dovrin::decode_to_utf8(rest, encoding))) std::abort();

    const auto nul = rest.find('\0');
    const std::string_view content_type = rest.substr(0, nul);
    const std::string_view body = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    (void)dovrin::encoding_for_label(content_type);
    if (!dovrin::text::is_valid_utf8(dovrin::decode_body_text(body, content_type))) std::abort();
    return 0;
}
