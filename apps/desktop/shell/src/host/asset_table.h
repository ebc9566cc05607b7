// The embedded web console: a read-only table of brotli-compressed files and
// the rules by which the app origin serves them. No GTK here, so the serving
// rules are tested as plain functions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin::host {

struct AssetEntry {
    std::string key;                     // "/index.html", "/assets/app.js", ...
    std::span<const std::uint8_t> data;  // one complete brotli stream
};

class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::vector<AssetEntry> entries);

    // Reads the index that the build's asset tool writes, over the linked blob.
    [[nodiscard]] static std::expected<AssetTable, std::string> from_index(std::span<const std::uint8_t> index,
                                                                           std::span<const std::uint8_t> blob);

    // The decompressed file stored under exactly this key; an entry that is not
    // a valid brotli stream counts as not stored.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> get(std::string_view key) const;

    [[nodiscard]] std::size_t size() const { return entries_.size(); }

private:
    std::vector<AssetEntry> entries_;  // sorted by key
};

struct AssetResponse {
    int status = 200;  // 404 only when not even the start page is stored
    std::string content_type;
    std::vector<std::uint8_t> body;
};

// "%41" -> "A"; malformed escapes stay as they are; the decoded bytes that are
// not valid UTF-8 become U+FFFD.
[[nodiscard]] std::string percent_decode_lossy(std::string_view path);

// The content type for a body served under the requested path.
[[nodiscard]] std::string asset_content_type(std::string_view requested_path, std::span<const std::uint8_t> body);

// Answers one request path of the app origin from the table.
[[nodiscard]] AssetResponse serve_asset(const AssetTable& table, std::string_view request_path);

// The table linked into the program by the build (the console's build output),
// or why its index cannot be read. Start-up checks it, so that a broken build
// fails at once with that reason rather than at the first page request.
[[nodiscard]] const std::expected<AssetTable, std::string>& load_embedded_assets();

// The linked table; empty when its index cannot be read (start-up refuses to
// run then, see load_embedded_assets).
[[nodiscard]] const AssetTable& embedded_assets();

}  // namespace dovrin::host
