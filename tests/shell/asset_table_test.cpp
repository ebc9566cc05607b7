#include "asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>

namespace dovrin::host {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> compress(std::string_view input) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                      reinterpret_cast<const std::uint8_t*>(input.data()), &size, out.data()));
    out.resize(size);
    return out;
}

struct ServeCase {
    const char* what;
    const char* path;
    const char* served_file;  // the fixture file whose bytes come back
    const char* content_type;
};

// The fixture site under tests/shell/fixtures/site, packed by the build's
// asset tool and linked into this test the way the program links the console.
const ServeCase kServeCases[] = {
    {"root is the start page", "/", "/index.html", "text/html"},
    {"start page by name", "/index.html", "/index.html", "text/html"},
    {"a route falls back to the start page", "/login", "/index.html", "text/html"},
    {"one trailing slash is removed", "/dashboard/", "/index.html", "text/html"},
    {"a code page", "/codes/8f3Kq-2x", "/index.html", "text/html"},
    {"key with .html appended", "/about", "/about.html", "text/html"},
    {"key with .html after the trailing slash", "/about/", "/about.html", "text/html"},
    {"key with /index.html appended", "/docs", "/docs/index.html", "text/html"},
    {"folder with trailing slash", "/docs/", "/docs/index.html", "text/html"},
    {"module script", "/assets/app.js", "/assets/app.js", "text/javascript"},
    {"file with one trailing slash", "/assets/app.js/", "/assets/app.js", "text/javascript"},
    {"only one trailing slash is removed", "/assets/app.js//", "/index.html", "text/html"},
    {"style sheet", "/assets/style.css", "/assets/style.css", "text/css"},
    {"svg from the extension, although it opens like HTML", "/assets/logo.svg", "/assets/logo.svg", "image/svg+xml"},
    {"png", "/assets/pixel.png", "/assets/pixel.png", "image/png"},
    {"png by signature under another extension", "/images/badge.dat", "/images/badge.dat", "image/png"},
    {"json", "/locales/zh-CN/nav.json", "/locales/zh-CN/nav.json", "application/json"},
    {"missing json answers the start page as html", "/locales/zh-CN/common.json", "/index.html", "text/html"},
    {"missing script answers the start page as html", "/assets/missing.js", "/index.html", "text/html"},
    {"percent-encoded blanks", "/dir%20with%20space/file%20name.json", "/dir with space/file name.json",
     "application/json"},
    {"percent-encoded UTF-8", "/locales/zh-CN/%E4%B8%AD.json", "/locales/zh-CN/中.json", "application/json"},
    {"lower-case escapes", "/locales/zh-CN/%e4%b8%ad.json", "/locales/zh-CN/中.json", "application/json"},
    {"escaped letter", "/assets/%61pp.js", "/assets/app.js", "text/javascript"},
    {"escaped trailing slash is removed too", "/about%2F", "/about.html", "text/html"},
    {"malformed escape stays as it is", "/assets/app%2.js", "/index.html", "text/html"},
    {"invalid UTF-8 never matches a key", "/assets/app%FF.js", "/index.html", "text/html"},
};

class ServeFixture : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeFixture, ServesByThePathRules) {
    const ServeCase& c = GetParam();
    const AssetTable& table = embedded_assets();
    auto expected = table.get(c.served_file);
    ASSERT_TRUE(expected.has_value()) << c.served_file;
    const AssetResponse response = serve_asset(table, c.path);
    EXPECT_EQ(response.status, 200) << c.what;
    EXPECT_EQ(response.content_type, c.content_type) << c.what;
    EXPECT_EQ(text(response.body), text(*expected)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(FixtureSite, ServeFixture, ::testing::ValuesIn(kServeCases));

TEST(EmbeddedAssets, HoldsEveryFixtureFileDecompressed) {
    const AssetTable& table = embedded_assets();
    EXPECT_EQ(table.size(), 11u);
    auto index = table.get("/index.html");
    ASSERT_TRUE(index.has_value());
    EXPECT_NE(text(*index).find("<div id=\"root\">fixture start page</div>"), std::string::npos);
    // Keys are compared exactly.
    EXPECT_FALSE(table.get("/INDEX.HTML").has_value());
    EXPECT_FALSE(table.get("index.html").has_value());
}

TEST(PercentDecode, ReplacesInvalidUtf8) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/plain", "/plain"},
        {"%41%2f%2F", "A//"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"%E4%B8%AD", "中"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%FF", "\xEF\xBF\xBD"},
        {"a%E4%B8b",
         "a\xEF\xBF\xBD"
         "b"},                                                                 // truncated sequence: one replacement
        {"%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                // overlong form
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // surrogate
        {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"raw\xFFtext", "raw\xEF\xBF\xBDtext"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), std::string(c.out)) << c.in;
    EXPECT_EQ(percent_decode_lossy("%00"), std::string("\0", 1));
}

TEST(ContentType, SignatureFirstThenExtension) {
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    const struct {
        const char* path;
        std::string body;
        const char* type;
    } cases[] = {
        {"/a.js", "export {}", "text/javascript"},
        {"/a.JS", "export {}", "text/javascript"},
        {"/a.css", "a{}", "text/css"},
        {"/a.json", "{}", "application/json"},
        {"/a.html", "plain words", "text/html"},
        {"/a.svg", "<svg/>", "image/svg+xml"},
        {"/a.svg", "<html><body>", "image/svg+xml"},
        {"/a.js", "<!DOCTYPE html><html>", "text/html"},
        {"/a.json", "\n  <p>hi</p>", "text/html"},
        {"/a.json", "<pre>{}</pre>", "application/json"},  // "<pre" is no HTML signature
        {"/a.js", png, "image/png"},
        {"/route", "plain words", "text/html"},
        {"/v1.2/route", "plain words", "text/html"},  // the dot is in a folder name
        {"/log.jsonl", "{}", "text/html"},            // unknown extension
    };
    for (const auto& c : cases) {
        const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size());
        EXPECT_EQ(asset_content_type(c.path, body), c.type) << c.path << " " << c.body;
    }
}

TEST(InvalidBrotli, CountsAsNotStored) {
    const auto start = compress("<!doctype html><p>start</p>");
    const auto script = compress("export const ok = 1;");
    auto truncated = script;
    truncated.resize(truncated.size() - 1);
    auto trailing = script;
    trailing.push_back(0x00);
    const std::vector<std::uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
    const AssetTable table({
        {"/index.html", start},
        {"/ok.js", script},
        {"/garbage.js", garbage},
        {"/truncated.js", truncated},
        {"/trailing.js", trailing},
        {"/page.html", garbage},
        {"/page", script},
    });

    EXPECT_EQ(text(serve_asset(table, "/ok.js").body), "export const ok = 1;");
    for (const char* path : {"/garbage.js", "/truncated.js", "/trailing.js"}) {
        const auto response = serve_asset(table, path);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(text(response.body), "<!doctype html><p>start</p>") << path;
        EXPECT_EQ(response.content_type, "text/html") << path;
    }
    // A broken entry is passed over and the lookup goes on to the next step.
    EXPECT_EQ(text(serve_asset(table, "/page.html").body), "<!doctype html><p>start</p>");
    EXPECT_EQ(text(serve_asset(table, "/page/").body), "export const ok = 1;");
}

TEST(InvalidBrotli, BrokenStartPageLeavesNothingToServe) {
    const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff};
    const AssetTable table({{"/index.html", garbage}});
    const auto response = serve_asset(table, "/login");
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.body.empty());
}

TEST(AssetIndex, RejectsAMalformedIndex) {
    const std::vector<std::uint8_t> blob(4, 0);
    const std::vector<std::uint8_t> bad_magic = {'X', 'V', 'A', 'T', 0, 0, 0, 0};
    const std::vector<std::uint8_t> truncated = {'D', 'V', 'A', 'T', 1, 0, 0, 0, 1};
    std::vector<std::uint8_t> outside = {'D', 'V', 'A', 'T', 1, 0, 0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i) outside.push_back(i == 0 ? 2 : 0);  // offset 2
    for (int i = 0; i < 8; ++i) outside.push_back(i == 0 ? 3 : 0);  // size 3: past the 4-byte blob
    outside.push_back('/');
    EXPECT_EQ(AssetTable::from_index(bad_magic, blob).error(), "asset index: bad header");
    EXPECT_EQ(AssetTable::from_index(truncated, blob).error(), "asset index: truncated");
    EXPECT_EQ(AssetTable::from_index(outside, blob).error(), "asset index: entry outside blob");
}

}  // namespace
}  // namespace dovrin::host
