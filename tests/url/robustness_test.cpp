// Hostile and oversized input: every outcome is a value, never a crash.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>

#include "url/url.hpp"

namespace {

using namespace std::string_literals;

TEST(BadInput, EmptyInput) {
    const auto none = url::parse("");
    ASSERT_FALSE(none.has_value());
    EXPECT_FALSE(none.error().message.empty());

    // Against a base, the empty reference is the base without its fragment.
    const auto base = url::parse("http://h/a/b?q#f");
    ASSERT_TRUE(base.has_value());
    const auto same = url::parse("", &*base);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->href(), "http://h/a/b?q");

    // Only C0 controls and spaces is the same as empty.
    EXPECT_FALSE(url::parse(" \t\x01\x1f "s).has_value());
}

TEST(BadInput, NulBytes) {
    struct {
        std::string input;
        const char* href;  // nullptr: must fail
    } cases[] = {
        {"http://a\0b/"s, nullptr},            // NUL is forbidden in a host
        {"http://h/a\0b"s, "http://h/a%00b"},  // and escaped in a path
        {"http://h/?a\0b#c\0d"s, "http://h/?a%00b#c%00d"},
        {"\0\0http://h/\0"s, "http://h/"},  // trimmed at either end
        {"sc://a\0b/"s, nullptr},           // opaque hosts forbid it too
        {"sc:a\0b"s, "sc:a%00b"},
        {"\0"s, nullptr},
    };
    for (const auto& c : cases) {
        const auto u = url::parse(c.input);
        if (c.href == nullptr) {
            EXPECT_FALSE(u.has_value())
                << "input of " << c.input.size() << " bytes gave " << (u ? u->href() : "");
        } else {
            ASSERT_TRUE(u.has_value()) << u.error().message;
            EXPECT_EQ(u->href(), c.href);
        }
    }
}

// Each maximal ill-formed subsequence becomes one U+FFFD (%EF%BF%BD).
TEST(BadInput, InvalidUtf8BecomesReplacementCharacters) {
    const std::string fffd = "%EF%BF%BD";
    struct {
        std::string bytes;
        std::string path;
    } cases[] = {
        {"\x80", fffd},                                   // stray continuation byte
        {"\xC3", fffd},                                   // truncated two-byte sequence
        {"\xE2\x82", fffd},                               // truncated three-byte sequence
        {"\xF0\x9F\x98", fffd},                           // truncated four-byte sequence
        {"\xC0\xAF", fffd + fffd},                        // overlong: two bad bytes
        {"\xE0\x80\x80", fffd + fffd + fffd},             // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},             // UTF-16 surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF5", fffd},
        {"\xFF", fffd},
        {"a\xE2\x82"
         "b",
         "a" + fffd + "b"},      // the breaking byte is kept
        {"\xC3\xA9", "%C3%A9"},  // well-formed stays as is
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
    };
    for (const auto& c : cases) {
        const auto u = url::parse("http://h/" + c.bytes);
        ASSERT_TRUE(u.has_value()) << u.error().message;
        EXPECT_EQ(u->path(), "/" + c.path) << "for bytes of " << c.bytes.size();

        const auto q = url::parse("sc:x?" + c.bytes + "#" + c.bytes);
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(q->query(), c.path);
        EXPECT_EQ(q->fragment(), c.path);
    }
    // In a domain, a replacement character is not allowed, whether it came
    // from raw bytes or from percent-decoding.
    EXPECT_FALSE(url::parse("http://ex\xFF"
                            "ample.com/")
                     .has_value());
    EXPECT_FALSE(url::parse("http://ex%FFample.com/").has_value());
    // In an opaque host it is escaped like any other non-ASCII code point.
    const auto opaque = url::parse("sc://a\xFF/");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_EQ(opaque->host(), "a" + fffd);
}

TEST(BadInput, MegabyteInputs) {
    const std::size_t mb = 1 << 20;

    const auto long_path = url::parse("http://h/" + std::string(mb, 'a'));
    ASSERT_TRUE(long_path.has_value());
    EXPECT_EQ(long_path->path().size(), mb + 1);

    const auto long_host = url::parse("http://" + std::string(mb, 'a') + "/");
    ASSERT_TRUE(long_host.has_value());
    EXPECT_EQ(long_host->host()->size(), mb);

    // A megabyte of non-ASCII host in labels of 400 code points. (ICU's
    // IDNA work grows with length times label count, and its Punycode
    // encoder stops at 1000 code points per label; see url/README.md.)
    std::string label;
    for (int i = 0; i < 400; ++i) {
        label += "\xC3\xA9";
    }
    std::string unicode_host;
    while (unicode_host.size() < mb) {
        unicode_host += label + ".";
    }
    const auto idna_host = url::parse("http://" + unicode_host + "x/");
#ifdef _WIN32
    // The system's IDNA keeps to DNS lengths: such a host is refused, and at once.
    ASSERT_FALSE(idna_host.has_value());
    EXPECT_EQ(idna_host.error().message, "domain is too long for the system's IDNA");
#else
    ASSERT_TRUE(idna_host.has_value()) << idna_host.error().message;
    EXPECT_EQ(idna_host->host()->substr(0, 4), "xn--");
    EXPECT_EQ(idna_host->host()->substr(idna_host->host()->size() - 2), ".x");
#endif

    const auto escapes = url::parse("http://h/?" + std::string(mb, '"'));
    ASSERT_TRUE(escapes.has_value());
    EXPECT_EQ(escapes->query()->size(), 3 * mb);

    EXPECT_FALSE(url::parse("http://h:" + std::string(mb, '9') + "/").has_value());
    EXPECT_FALSE(url::parse("http://[" + std::string(mb, ':') + "]/").has_value());
    EXPECT_FALSE(url::parse(std::string(mb, 'a')).has_value());
}

TEST(BadInput, ThousandsOfDotSegments) {
    std::string up;
    std::string down;
    for (int i = 0; i < 20000; ++i) {
        up += "../";
        down += "d/";
    }
    const auto above_root = url::parse("http://h/" + up + "x");
    ASSERT_TRUE(above_root.has_value());
    EXPECT_EQ(above_root->href(), "http://h/x");

    const auto balanced = url::parse("http://h/" + down + up + "x");
    ASSERT_TRUE(balanced.has_value());
    EXPECT_EQ(balanced->href(), "http://h/x");

    std::string encoded;
    for (int i = 0; i < 20000; ++i) {
        encoded += "./%2e/%2E%2e/";
    }
    const auto mixed = url::parse("file:///C:/" + encoded + "y");
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->href(), "file:///C:/y");

    const auto base = url::parse("http://h/" + down);
    ASSERT_TRUE(base.has_value());
    const auto relative = url::parse(up, &*base);
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(relative->href(), "http://h/");
}

// Random bytes, with and without a URL-shaped prefix, never crash, and
// whatever parses re-parses to itself.
TEST(BadInput, RandomBytesReparseStably) {
    std::mt19937 rng(20240611u);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 64);
    const char* prefixes[] = {"", "http://", "file:", "sc://", "https://[", "a:/"};
    const char* alphabet = "/\\.:@[]%?#01aAxX\xC3\xA9\xFF ";
    const std::size_t alphabet_size = std::char_traits<char>::length(alphabet);
    std::size_t parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string input = prefixes[round % 6];
        const int n = length(rng);
        for (int i = 0; i < n; ++i) {
            const int b = byte(rng);
            input.push_back(b < 128 ? alphabet[static_cast<std::size_t>(b) % alphabet_size]
                                    : static_cast<char>(b));
        }
        const auto u = url::parse(input);
        if (!u) {
            continue;
        }
        ++parsed;
        const auto again = url::parse(u->href());
        ASSERT_TRUE(again.has_value()) << u->href();
        ASSERT_EQ(again->href(), u->href());
    }
    EXPECT_GT(parsed, 1000u);
}

}  // namespace
