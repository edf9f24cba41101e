/*
 * Checks that display_path_native takes a Windows verbatim prefix off a path and otherwise hands
 * the text back unchanged. One ASCII table and the typed tests run over four character types:
 * widen turns a literal into the type under test, while with_invalid_unit and
 * replacement_character supply input and expected text for ill-formed encodings. The last test
 * calls display_path itself on byte paths.
 */
#include <gtest/gtest.h>

#include "display-path.hpp"
#include "server.hpp"

namespace {

using quillora::detail::display_path_native;

struct PrefixCase {
    const char* input;
    const char* expected;
};

// ASCII throughout, so one table serves every native character type.
const PrefixCase PREFIX_CASES[] = {
    {R"(\\?\C:\Apps\Caja)", R"(C:\Apps\Caja)"},
    {R"(\\?\UNC\servidor\compartido\caja)", R"(\\servidor\compartido\caja)"},
    {R"(\\?\unc\servidor\caja)", R"(unc\servidor\caja)"},
    {R"(\\?\)", ""},
    {R"(\\?\UNC\)", R"(\\)"},
    {R"(\\?\UNC)", "UNC"},
    {R"(C:\Apps\Caja)", R"(C:\Apps\Caja)"},
    {R"(\\.\C:\Apps)", R"(\\.\C:\Apps)"},
    {".", "."},
    {R"(\\?)", R"(\\?)"},
    {"", ""},
    {R"(/\\?\C:\x)", R"(/\\?\C:\x)"},
};

template <typename CharT>
std::basic_string<CharT> widen(const char* ascii) {
    std::basic_string<CharT> out;
    // Units are cast one to one, which holds only for ASCII; a multi-byte letter would come out as
    // several wrong units in the wider types.
    for (const char* c = ascii; *c != '\0'; ++c) {
        out.push_back(static_cast<CharT>(*c));
    }
    return out;
}

template <typename CharT>
class DisplayPathNative : public ::testing::Test {};
using NativeCharTypes = ::testing::Types<char, char16_t, wchar_t, char32_t>;
TYPED_TEST_SUITE(DisplayPathNative, NativeCharTypes);

TYPED_TEST(DisplayPathNative, RemovesOnlyTheVerbatimPrefixes) {
    for (const auto& c : PREFIX_CASES) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(display_path_native(widen<TypeParam>(c.input)), widen<TypeParam>(c.expected));
    }
}

// An ill-formed unit in each encoding: a lone surrogate for 16 and 32 bits, a byte that
// starts no UTF-8 sequence for 8 bits.
template <typename CharT>
std::basic_string<CharT> with_invalid_unit(const char* ascii) {
    std::basic_string<CharT> text = widen<CharT>(ascii);
    if constexpr (sizeof(CharT) == 1) {
        text.push_back(static_cast<CharT>(0xFF));
    } else {
        text.push_back(static_cast<CharT>(0xD800));
    }
    // The tail shows that text after the bad unit survives, and as a backslash is no low
    // surrogate, the 0xD800 before it stays unpaired.
    text += widen<CharT>(R"(\x)");
    return text;
}

template <typename CharT>
std::basic_string<CharT> replacement_character() {
    if constexpr (sizeof(CharT) == 1) {
        // U+FFFD as UTF-8; the other branch holds the same character as a single unit.
        return "\xEF\xBF\xBD";
    } else {
        return std::basic_string<CharT>(1, static_cast<CharT>(0xFFFD));
    }
}

TYPED_TEST(DisplayPathNative, InvalidUnitIsRepairedOnlyWhenAPrefixIsRemoved) {
    using String = std::basic_string<TypeParam>;
    const String prefixed = with_invalid_unit<TypeParam>(R"(\\?\C:\Caja)");
    EXPECT_EQ(display_path_native(prefixed), widen<TypeParam>(R"(C:\Caja)") +
                                                 replacement_character<TypeParam>() +
                                                 widen<TypeParam>(R"(\x)"));

    const String unc = with_invalid_unit<TypeParam>(R"(\\?\UNC\srv\share)");
    EXPECT_EQ(display_path_native(unc), widen<TypeParam>(R"(\\srv\share)") +
                                            replacement_character<TypeParam>() +
                                            widen<TypeParam>(R"(\x)"));

    // Without a prefix the path comes back bit for bit, invalid unit and all.
    const String plain = with_invalid_unit<TypeParam>(R"(C:\Caja)");
    EXPECT_EQ(display_path_native(plain), plain);
}

TEST(DisplayPathNative, ValidSurrogatePairAndMultiByteTextSurviveUnchanged) {
    // U+1F3B1 is the pair D83C DFB1 in UTF-16 and four bytes in UTF-8. A prefix is removed here,
    // the situation in which bad units get replaced, so valid sequences must be told apart from
    // them.
    EXPECT_EQ(display_path_native(std::u16string(u"\\\\?\\C:\\Caj\u00F3n\U0001F3B1")),
              u"C:\\Caj\u00F3n\U0001F3B1");
    EXPECT_EQ(display_path_native(std::string("\\\\?\\C:\\Caj\xC3\xB3n\xF0\x9F\x8E\xB1")),
              "C:\\Caj\xC3\xB3n\xF0\x9F\x8E\xB1");
}

#ifndef _WIN32
// Byte paths; the wide form is tested against Windows' own strings in tests/windows.
TEST(DisplayPath, WorksOnThePathsNativeString) {
    EXPECT_EQ(quillora::display_path(R"(\\?\UNC\servidor\caja)").native(), R"(\\servidor\caja)");
    EXPECT_EQ(quillora::display_path("/opt/Quillora Local").native(), "/opt/Quillora Local");
    const std::string raw = "/opt/Caj\xF3n";  // Latin-1, not UTF-8
    EXPECT_EQ(quillora::display_path(raw).native(), raw);
}
#endif

}  // namespace
