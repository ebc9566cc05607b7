// The decoders of the WHATWG Encoding Standard, written from its algorithms
// so that a reply decodes exactly as a browser would decode it: the same
// tables, the same U+FFFD for each error, and an ASCII byte that ends a bad
// multi-byte sequence given back to be read again rather than swallowed
// (losing it would, for instance, eat the "]" of a JSON array).
#include "engine/charset.h"

#include "engine/encoding_indexes.h"
#include "engine/media_type.h"
#include "text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace dovrin {

namespace {

namespace ix = encoding_index;

constexpr char32_t replacement_character = 0xFFFD;

// The input as the standard's byte queue: a position that a decoder may move
// back to give bytes back, and end-of-queue as a byte of its own (-1).
class Input {
public:
    explicit Input(std::string_view bytes) : bytes_(bytes) {}
    // The next byte, or -1 once at the end (as often as it is asked for).
    int next() {
        if (pos_ >= bytes_.size()) {
            pos_ = bytes_.size() + 1;
            return -1;
        }
        return static_cast<std::uint8_t>(bytes_[pos_++]);
    }
    // Gives back the last `n` items read (end-of-queue counts as one).
    void prepend(std::size_t n) { pos_ -= n; }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

class Output {
public:
    explicit Output(std::size_t hint) { text_.reserve(hint); }
    void code_point(char32_t c) { text::append_utf8(text_, c); }
    void error() { code_point(replacement_character); }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

bool in(int byte, int low, int high) { return byte >= low && byte <= high; }
bool is_ascii(int byte) { return in(byte, 0x00, 0x7F); }

// A multi-byte sequence whose last byte maps to nothing is one error, and
// that byte, when ASCII, is read again on its own.
void give_back(Input& in_, Output& out, int byte) {
    if (is_ascii(byte)) in_.prepend(1);
    out.error();
}

// The sequence's code point, or the error above when it has none (0).
void emit_or_give_back(Input& in_, Output& out, char32_t cp, int byte) {
    if (cp != 0) out.code_point(cp);
    else give_back(in_, out, byte);
}

std::string decode_single_byte(std::string_view bytes, const std::uint16_t* upper) {
    Output out(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80) {
            out.code_point(b);
        } else if (const std::uint16_t cp = upper[b - 0x80]) {
            out.code_point(cp);
        } else {
            out.error();
        }
    }
    return out.take();
}

std::string decode_user_defined(std::string_view bytes) {
    Output out(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        out.code_point(b < 0x80 ? char32_t{b} : char32_t{0xF780u + b - 0x80u});
    }
    return out.take();
}

// A code point of a double-byte index, or 0 when the pointer has none.
template <std::size_t N, typename T>
char32_t index_code_point(const T (&index)[N], std::size_t pointer) {
    return pointer < N ? index[pointer] : 0;
}

// 0 when the pointer maps to nothing.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer == 7457) return 0xE7C7;
    const auto* begin = ix::gb18030_ranges_pointer;
    const auto* end = begin + ix::gb18030_range_count;
    const auto* after = std::upper_bound(begin, end, pointer);  // first entry above the pointer
    const auto at = static_cast<std::size_t>(after - begin) - 1;  // entry 0 is pointer 0
    return ix::gb18030_ranges_code_point[at] + pointer - ix::gb18030_ranges_pointer[at];
}

// gb18030 and GBK share this decoder.
std::string decode_gb18030(std::string_view bytes) {
    Input in_(bytes);
    Output out(bytes.size());
    int first = 0, second = 0, third = 0;
    for (;;) {
        const int byte = in_.next();
        if (byte < 0) {
            if (first != 0 || second != 0 || third != 0) out.error();
            break;
        }
        if (third != 0) {
            if (!in(byte, 0x30, 0x39)) {
                in_.prepend(3);  // second, third and this byte are read again
                first = second = third = 0;
                out.error();
                continue;
            }
            const auto pointer = static_cast<std::uint32_t>(((first - 0x81) * (10 * 126 * 10)) +
                                                            ((second - 0x30) * (10 * 126)) +
                                                            ((third - 0x81) * 10) + byte - 0x30);
            first = second = third = 0;
            if (const char32_t cp = gb18030_ranges_code_point(pointer)) {
                out.code_point(cp);
            } else {
                out.error();
            }
            continue;
        }
        if (second != 0) {
            if (in(byte, 0x81, 0xFE)) {
                third = byte;
                continue;
            }
            in_.prepend(2);  // second and this byte are read again
            first = second = 0;
            out.error();
            continue;
        }
        if (first != 0) {
            if (in(byte, 0x30, 0x39)) {
                second = byte;
                continue;
            }
            const int lead = first;
            first = 0;
            const int offset = byte < 0x7F ? 0x40 : 0x41;
            char32_t cp = 0;
            if (in(byte, 0x40, 0x7E) || in(byte, 0x80, 0xFE))
                cp = index_code_point(ix::gb18030, static_cast<std::size_t>((lead - 0x81) * 190 + (byte - offset)));
            emit_or_give_back(in_, out, cp, byte);
            continue;
        }
        if (is_ascii(byte)) {
            out.code_point(static_cast<char32_t>(byte));
        } else if (byte == 0x80) {
            out.code_point(0x20AC);
        } else if (in(byte, 0x81, 0xFE)) {
            first = byte;
        } else {
            out.error();
        }
    }
    return out.take();
}

// Big5, Shift_JIS and EUC-KR share one shape: a lead byte, then a trail byte
// that maps through an index. `first(byte, out)` handles a byte outside a
// sequence and answers whether it is a lead byte; `pair(lead, byte, out)`
// writes the pair's code points and answers false when they map to nothing,
// which is an error whose trail byte, if ASCII, is read again.
template <typename First, typename Pair>
std::string decode_lead_trail(std::string_view bytes, First first, Pair pair) {
    Input in_(bytes);
    Output out(bytes.size());
    int lead = 0;
    for (;;) {
        const int byte = in_.next();
        if (byte < 0) {
            if (lead != 0) out.error();
            break;
        }
        if (lead != 0) {
            const int l = std::exchange(lead, 0);
            if (!pair(l, byte, out)) give_back(in_, out, byte);
            continue;
        }
        if (first(byte, out)) lead = byte;
    }
    return out.take();
}

// Outside a sequence, Big5 and EUC-KR take ASCII as it is and 0x81 to 0xFE
// as a lead byte.
bool ascii_or_lead_81_to_fe(int byte, Output& out) {
    if (in(byte, 0x81, 0xFE)) return true;
    if (is_ascii(byte)) out.code_point(static_cast<char32_t>(byte));
    else out.error();
    return false;
}

std::string decode_big5(std::string_view bytes) {
    return decode_lead_trail(
        bytes,
        ascii_or_lead_81_to_fe,
        [](int lead, int byte, Output& out) {
            const int offset = byte < 0x7F ? 0x40 : 0x62;
            if (!in(byte, 0x40, 0x7E) && !in(byte, 0xA1, 0xFE)) return false;
            const auto pointer = static_cast<std::size_t>((lead - 0x81) * 157 + (byte - offset));
            // Four pointers stand for a letter and a combining mark.
            switch (pointer) {
                case 1133: out.code_point(0x00CA); out.code_point(0x0304); return true;
                case 1135: out.code_point(0x00CA); out.code_point(0x030C); return true;
                case 1164: out.code_point(0x00EA); out.code_point(0x0304); return true;
                case 1166: out.code_point(0x00EA); out.code_point(0x030C); return true;
                default: break;
            }
            const char32_t cp = index_code_point(ix::big5, pointer);
            if (cp != 0) out.code_point(cp);
            return cp != 0;
        });
}

std::string decode_euc_jp(std::string_view bytes) {
    Input in_(bytes);
    Output out(bytes.size());
    bool jis0212 = false;
    int lead = 0;
    for (;;) {
        const int byte = in_.next();
        if (byte < 0) {
            if (lead != 0) out.error();
            break;
        }
        if (lead == 0x8E && in(byte, 0xA1, 0xDF)) {
            lead = 0;
            out.code_point(static_cast<char32_t>(0xFF61 - 0xA1 + byte));
            continue;
        }
        if (lead == 0x8F && in(byte, 0xA1, 0xFE)) {
            jis0212 = true;
            lead = byte;
            continue;
        }
        if (lead != 0) {
            const int l = lead;
            lead = 0;
            char32_t cp = 0;
            if (in(l, 0xA1, 0xFE) && in(byte, 0xA1, 0xFE)) {
                const auto pointer = static_cast<std::size_t>((l - 0xA1) * 94 + byte - 0xA1);
                cp = jis0212 ? index_code_point(ix::jis0212, pointer) : index_code_point(ix::jis0208, pointer);
            }
            jis0212 = false;
            emit_or_give_back(in_, out, cp, byte);
            continue;
        }
        if (is_ascii(byte)) {
            out.code_point(static_cast<char32_t>(byte));
        } else if (byte == 0x8E || byte == 0x8F || in(byte, 0xA1, 0xFE)) {
            lead = byte;
        } else {
            out.error();
        }
    }
    return out.take();
}

std::string decode_iso_2022_jp(std::string_view bytes) {
    enum class State { ascii, roman, katakana, lead_byte, trail_byte, escape_start, escape };
    Input in_(bytes);
    Output out(bytes.size());
    State state = State::ascii;
    State output_state = State::ascii;
    int lead = 0;
    bool output_flag = false;
    for (;;) {
        const int byte = in_.next();
        switch (state) {
            case State::ascii:
            case State::roman:
            case State::katakana:
            case State::lead_byte:
                if (byte == 0x1B) {
                    state = State::escape_start;
                    continue;
                }
                if (byte < 0) return out.take();
                output_flag = false;
                if (state == State::ascii && is_ascii(byte) && byte != 0x0E && byte != 0x0F) {
                    out.code_point(static_cast<char32_t>(byte));
                } else if (state == State::roman && is_ascii(byte) && byte != 0x0E && byte != 0x0F) {
                    out.code_point(byte == 0x5C ? 0x00A5 : byte == 0x7E ? 0x203E : static_cast<char32_t>(byte));
                } else if (state == State::katakana && in(byte, 0x21, 0x5F)) {
                    out.code_point(static_cast<char32_t>(0xFF61 - 0x21 + byte));
                } else if (state == State::lead_byte && in(byte, 0x21, 0x7E)) {
                    lead = byte;
                    state = State::trail_byte;
                } else {
                    out.error();
                }
                continue;
            case State::trail_byte:
                if (byte == 0x1B) {
                    state = State::escape_start;
                    out.error();
                } else if (in(byte, 0x21, 0x7E)) {
                    state = State::lead_byte;
                    const auto pointer = static_cast<std::size_t>((lead - 0x21) * 94 + byte - 0x21);
                    if (const char32_t cp = index_code_point(ix::jis0208, pointer)) {
                        out.code_point(cp);
                    } else {
                        out.error();
                    }
                } else {
                    state = State::lead_byte;
                    if (byte < 0) in_.prepend(1);  // the end is read again, in the lead byte state
                    out.error();
                }
                continue;
            case State::escape_start:
                if (byte == 0x24 || byte == 0x28) {
                    lead = byte;
                    state = State::escape;
                    continue;
                }
                in_.prepend(1);
                output_flag = false;
                state = output_state;
                out.error();
                continue;
            case State::escape: {
                const int l = lead;
                lead = 0;
                std::optional<State> next;
                if (l == 0x28 && byte == 0x42) next = State::ascii;
                else if (l == 0x28 && byte == 0x4A) next = State::roman;
                else if (l == 0x28 && byte == 0x49) next = State::katakana;
                else if (l == 0x24 && (byte == 0x40 || byte == 0x42)) next = State::lead_byte;
                if (next) {
                    state = output_state = *next;
                    const bool output = output_flag;
                    output_flag = true;
                    // Two escape sequences in a row with nothing between them.
                    if (output) out.error();
                    continue;
                }
                in_.prepend(2);  // the escape's second byte and this byte are read again
                output_flag = false;
                state = output_state;
                out.error();
                continue;
            }
        }
    }
}

std::string decode_shift_jis(std::string_view bytes) {
    return decode_lead_trail(
        bytes,
        [](int byte, Output& out) {
            if (in(byte, 0x81, 0x9F) || in(byte, 0xE0, 0xFC)) return true;
            if (is_ascii(byte) || byte == 0x80) out.code_point(static_cast<char32_t>(byte));
            else if (in(byte, 0xA1, 0xDF)) out.code_point(static_cast<char32_t>(0xFF61 - 0xA1 + byte));
            else out.error();
            return false;
        },
        [](int lead, int byte, Output& out) {
            const int offset = byte < 0x7F ? 0x40 : 0x41;
            const int lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
            if (!in(byte, 0x40, 0x7E) && !in(byte, 0x80, 0xFC)) return false;
            const auto pointer = static_cast<std::size_t>((lead - lead_offset) * 188 + byte - offset);
            // The end-user-defined area maps onto the Private Use Area.
            if (pointer >= 8836 && pointer <= 10715) {
                out.code_point(static_cast<char32_t>(0xE000 - 8836 + pointer));
                return true;
            }
            const char32_t cp = index_code_point(ix::jis0208, pointer);
            if (cp != 0) out.code_point(cp);
            return cp != 0;
        });
}

std::string decode_euc_kr(std::string_view bytes) {
    return decode_lead_trail(
        bytes,
        ascii_or_lead_81_to_fe,
        [](int lead, int byte, Output& out) {
            if (!in(byte, 0x41, 0xFE)) return false;
            const auto pointer = static_cast<std::size_t>((lead - 0x81) * 190 + (byte - 0x41));
            const char32_t cp = index_code_point(ix::euc_kr, pointer);
            if (cp != 0) out.code_point(cp);
            return cp != 0;
        });
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    Input in_(bytes);
    Output out(bytes.size());
    int lead_byte = -1;
    int lead_surrogate = -1;
    for (;;) {
        const int byte = in_.next();
        if (byte < 0) {
            if (lead_byte >= 0 || lead_surrogate >= 0) out.error();
            break;
        }
        if (lead_byte < 0) {
            lead_byte = byte;
            continue;
        }
        const int unit = big_endian ? (lead_byte << 8) + byte : (byte << 8) + lead_byte;
        lead_byte = -1;
        if (lead_surrogate >= 0) {
            const int high = lead_surrogate;
            lead_surrogate = -1;
            if (in(unit, 0xDC00, 0xDFFF)) {
                out.code_point(static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00)));
                continue;
            }
            in_.prepend(2);  // the unit after a lone high surrogate is read again
            out.error();
            continue;
        }
        if (in(unit, 0xD800, 0xDBFF)) {
            lead_surrogate = unit;
        } else if (in(unit, 0xDC00, 0xDFFF)) {
            out.error();
        } else {
            out.code_point(static_cast<char32_t>(unit));
        }
    }
    return out.take();
}

}  // namespace

std::string decode_to_utf8(std::string_view bytes, Encoding encoding) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        encoding = Encoding::utf_8;
    } else if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
        encoding = Encoding::utf_16le;
    } else if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        encoding = Encoding::utf_16be;
    }
    switch (encoding) {
        case Encoding::utf_8: return text::utf8_lossy(bytes);
        case Encoding::gbk:
        case Encoding::gb18030: return decode_gb18030(bytes);
        case Encoding::big5: return decode_big5(bytes);
        case Encoding::euc_jp: return decode_euc_jp(bytes);
        case Encoding::iso_2022_jp: return decode_iso_2022_jp(bytes);
        case Encoding::shift_jis: return decode_shift_jis(bytes);
        case Encoding::euc_kr: return decode_euc_kr(bytes);
        case Encoding::utf_16be: return decode_utf16(bytes, true);
        case Encoding::utf_16le: return decode_utf16(bytes, false);
        case Encoding::x_user_defined: return decode_user_defined(bytes);
        // The replacement encoding stands for whole encodings that are not
        // decoded at all: any input at all becomes one U+FFFD.
        case Encoding::replacement: return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        default: break;
    }
    const auto single = static_cast<std::size_t>(encoding) - static_cast<std::size_t>(Encoding::ibm866);
    return decode_single_byte(bytes, ix::single_byte[single].upper);
}

std::string decode_to_utf8(std::string_view bytes, std::string_view encoding) {
    const auto names = all_encodings();
    const auto it = std::find(names.begin(), names.end(), encoding);
    const auto e = it == names.end() ? Encoding::utf_8 : static_cast<Encoding>(it - names.begin());
    return decode_to_utf8(bytes, e);
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    Encoding encoding = Encoding::utf_8;
    if (content_type) {
        if (auto media = parse_media_type(*content_type)) {
            if (auto label = media->param("charset")) {
                if (auto known = encoding_of_label(*label)) encoding = *known;
            }
        }
    }
    return decode_to_utf8(bytes, encoding);
}

}  // namespace dovrin
