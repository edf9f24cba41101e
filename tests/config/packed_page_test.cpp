// The start page packed into the program is the frontend folder's page, byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app-config.hpp"

namespace {

// Binary mode, so line ends are not translated and the comparison is of the real bytes. A file
// that cannot be opened gives an empty vector, which the caller must check for.
std::vector<std::uint8_t> file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes pass as unsigned char because `std::tolower` is undefined for negative values, which
// the bytes of a UTF-8 ellipsis would be where char is signed.
std::string lower(std::vector<std::uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST(PackedPage, DecompressesToTheFrontendPage) {
    const auto expected = file_bytes(SOURCE_DIR "/frontend/index.html");
    ASSERT_FALSE(expected.empty());
    const shell::PackedAssets assets = quillora::packed_assets();
    // With exactly one file packed, `begin()` below can only be the start page.
    ASSERT_EQ(assets.files().size(), 1u);
    // Stored compressed, not as the page itself.
    const auto& stored = assets.files().begin()->second;
    // A page stored as it is would have the same size, so strictly smaller shows that it was
    // compressed.
    EXPECT_LT(stored.size(), expected.size());

    const auto page = assets.find("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page, expected);
    EXPECT_TRUE(assets.global_hashes().empty());
    EXPECT_TRUE(assets.page_hashes().empty());
}

TEST(PackedPage, IsThePlainSpanishPlaceholder) {
    const std::string page = lower(*quillora::packed_assets().find("/index.html"));
    // The text is in lower case by now, so a tag written as <SCRIPT is found too.
    for (const char* tag : {"<script", "<style", "<link", "<img", "style=", "http-equiv"}) {
        EXPECT_EQ(page.find(tag), std::string::npos) << tag;
    }
    EXPECT_NE(page.find("<title>quillora local</title>"), std::string::npos);
    // One paragraph, ending in the single-character ellipsis U+2026.
    EXPECT_NE(page.find("<p>iniciando quillora local\xe2\x80\xa6</p>"), std::string::npos);
    // The inner search finds the first paragraph and the outer one starts a character later, so a
    // match would be a second paragraph.
    EXPECT_EQ(page.find("<p>", page.find("<p>") + 1), std::string::npos);
    EXPECT_EQ(page.find('\r'), std::string::npos);
    EXPECT_EQ(page.back(), '\n');
}

// No key is normalised: a missing or extra slash, another case, a shortened name, the root and the
// empty key all find nothing, rather than falling back to the start page.
TEST(PackedPage, LookupMatchesTheKeyExactly) {
    const shell::PackedAssets assets = quillora::packed_assets();
    for (const char* key : {"index.html", "/INDEX.html", "/index.html/", "/index", "/", ""}) {
        EXPECT_FALSE(assets.find(key).has_value()) << key;
    }
}

TEST(PackedPage, EveryLookupIsAFreshBuffer) {
    const shell::PackedAssets assets = quillora::packed_assets();
    auto first = assets.find("/index.html");
    ASSERT_TRUE(first.has_value());
    (*first)[0] = 'X';
    // Were the buffer shared between lookups, the X written above would show here.
    EXPECT_EQ((*assets.find("/index.html"))[0], '<');
}

}  // namespace
