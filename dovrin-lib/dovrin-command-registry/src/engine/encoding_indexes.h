#pragma once
// The label table and the index tables of the legacy encodings (code point
// by pointer, 0 where a pointer has none). Generated at build time from the
// published encoding data (encoding-data/generate.mjs); only charset.cpp and
// encoding_labels.cpp use them.

#include "engine/charset.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dovrin::encoding_index {

// Every label of the standard with its encoding, sorted by label in byte
// order so that a lookup can bisect.
struct EncodingLabel {
    std::string_view label;  // lower case
    Encoding encoding;
};
inline constexpr std::size_t label_count = 228;
extern const EncodingLabel labels[label_count];

// The upper half (bytes 0x80 to 0xFF) of each single-byte encoding, in the
// order of Encoding from ibm866 on.
struct SingleByteIndex {
    Encoding encoding;
    const std::uint16_t* upper;  // 128 entries
};
inline constexpr std::size_t single_byte_count = 28;
extern const SingleByteIndex single_byte[single_byte_count];

extern const std::uint16_t gb18030[23940];
extern const std::uint16_t euc_kr[23940];
extern const std::uint16_t jis0208[11280];
extern const std::uint16_t jis0212[8836];
extern const std::uint32_t big5[19782];  // some entries lie beyond the BMP

// Ranges of the four-byte gb18030 sequences: each pointer with the code
// point it maps to, pointers ascending.
inline constexpr std::size_t gb18030_range_count = 207;
extern const std::uint32_t gb18030_ranges_pointer[gb18030_range_count];
extern const std::uint32_t gb18030_ranges_code_point[gb18030_range_count];

}  // namespace dovrin::encoding_index
