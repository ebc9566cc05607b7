#pragma once
// Turning a response body into text by the charset its Content-Type names,
// the way browsers do (WHATWG Encoding Standard "decode").

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovrin {

// The encoding's canonical name for a WHATWG label (case and surrounding
// white space ignored); none for a label the standard does not define.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

// Every encoding name that encoding_for_label can give.
[[nodiscard]] std::span<const std::string_view> all_encodings();

// Decodes `bytes` in `encoding` (a canonical name) to UTF-8. A byte-order mark
// at the start wins over the encoding and is dropped; malformed sequences
// become U+FFFD.
[[nodiscard]] std::string decode_to_utf8(std::string_view bytes, std::string_view encoding);

// The body's text: the encoding comes from the "charset" parameter of
// `content_type` when the header parses as a media type and the label is
// known, else UTF-8.
[[nodiscard]] std::string decode_body_text(std::string_view bytes,
                                           std::optional<std::string_view> content_type);

}  // namespace dovrin
