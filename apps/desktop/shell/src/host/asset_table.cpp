#include "asset_table.h"

#include <brotli/decode.h>

#include "text/ascii.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace dovrin::host {

namespace {

constexpr std::string_view kStartPage = "/index.html";

std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return v;
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> input) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::unexpected("brotli decoder unavailable");
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 64 * 1024> chunk{};
    const std::uint8_t* next_in = input.data();
    std::size_t avail_in = input.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = chunk.data();
        std::size_t avail_out = chunk.size();
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.insert(out.end(), chunk.data(), next_out);
    }
    // Trailing bytes after the end of the stream make the entry just as invalid
    // as a truncated one.
    const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::unexpected("invalid brotli stream");
    return out;
}

bool starts_with_ci(std::span<const std::uint8_t> body, std::size_t at, std::string_view pattern) {
    if (body.size() - at < pattern.size()) return false;
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        if (text::ascii_lower(static_cast<char>(body[at + k])) != text::ascii_lower(pattern[k])) return false;
    }
    return true;
}

bool looks_like_png(std::span<const std::uint8_t> body) {
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return body.size() >= sizeof kSignature && std::memcmp(body.data(), kSignature, sizeof kSignature) == 0;
}

// The HTML signatures of content sniffing: optional leading white space, then
// one of the usual opening tags followed by a blank or ">".
bool looks_like_html(std::span<const std::uint8_t> body) {
    std::size_t at = 0;
    while (at < body.size() &&
           (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r' || body[at] == '\f')) {
        ++at;
    }
    static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML", "<HTML",  "<SCRIPT", "<IFRAME", "<H1",    "<DIV",
                                                 "<FONT",          "<TABLE", "<A",      "<STYLE",  "<TITLE", "<B",
                                                 "<BODY",          "<BR",    "<P",      "<HEAD"};
    for (std::string_view tag : kTags) {
        if (!starts_with_ci(body, at, tag)) continue;
        const std::size_t end = at + tag.size();
        if (end < body.size() && (body[end] == ' ' || body[end] == '>')) return true;
    }
    return starts_with_ci(body, at, "<!--");
}

}  // namespace

AssetTable::AssetTable(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
}

std::expected<AssetTable, std::string> AssetTable::from_index(std::span<const std::uint8_t> index,
                                                              std::span<const std::uint8_t> blob) {
    if (index.size() < 8 || std::memcmp(index.data(), "DVAT", 4) != 0)
        return std::unexpected("asset index: bad header");
    const auto count = read_le(index, 4, 4);
    std::vector<AssetEntry> entries;
    std::size_t at = 8;
    for (std::uint64_t n = 0; n < count; ++n) {
        if (index.size() - at < 20) return std::unexpected("asset index: truncated");
        const auto key_len = read_le(index, at, 4);
        const auto offset = read_le(index, at + 4, 8);
        const auto size = read_le(index, at + 12, 8);
        at += 20;
        if (index.size() - at < key_len) return std::unexpected("asset index: truncated key");
        if (offset > blob.size() || size > blob.size() - offset)
            return std::unexpected("asset index: entry outside blob");
        entries.push_back(
            {std::string(reinterpret_cast<const char*>(index.data() + at), key_len), blob.subspan(offset, size)});
        at += key_len;
    }
    return AssetTable(std::move(entries));
}

std::expected<std::vector<std::uint8_t>, std::string> AssetTable::get(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries_.end() || it->key != key) return std::unexpected("not stored");
    return brotli_decompress(it->data);
}

std::string percent_decode_lossy(std::string_view path) { return text::utf8_lossy(text::percent_decode(path)); }

std::string asset_content_type(std::string_view requested_path, std::span<const std::uint8_t> body) {
    const std::string_view last = requested_path.substr(requested_path.rfind('/') + 1);
    const auto dot = last.rfind('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : text::ascii_lower(last.substr(dot + 1));
    // An SVG often opens with a comment, which would read as HTML.
    if (ext == "svg") return "image/svg+xml";
    if (looks_like_png(body)) return "image/png";
    if (looks_like_html(body)) return "text/html";
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"js", "text/javascript"},    {"mjs", "text/javascript"}, {"css", "text/css"},    {"json", "application/json"},
        {"html", "text/html"},        {"htm", "text/html"},       {"png", "image/png"},   {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"webp", "image/webp"}, {"ico", "image/x-icon"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},    {"ttf", "font/ttf"},    {"txt", "text/plain"},
        {"wasm", "application/wasm"},
    };
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return std::string(type);
    }
    return "text/html";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path) {
    std::string path = percent_decode_lossy(request_path);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = kStartPage;

    const std::string candidates[] = {path, path + ".html", path + "/index.html", std::string(kStartPage)};
    for (const std::string& key : candidates) {
        auto body = table.get(key);
        if (!body) continue;
        AssetResponse response;
        response.content_type = asset_content_type(path, *body);
        response.body = std::move(*body);
        return response;
    }
    return AssetResponse{404, "text/plain", {}};
}

}  // namespace dovrin::host
