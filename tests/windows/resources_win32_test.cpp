// The executable's resources as Windows reads them back: version information, the icon group
// and the manifest, and the default window icon loaded from them.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include <shell/icon.hpp>

#include "app-config.hpp"
#include "support.hpp"

namespace {

// GetModuleFileNameW returns the length without the terminator, so the string is built from
// exactly that many characters. The buffer has room for the longest path Windows accepts, which
// keeps the result from being cut short.
std::wstring own_path() {
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    return std::wstring(path, length);
}

// The test binary reads its own version resource. The pointers VerQueryValueW hands out lie inside
// data, so the vector must outlive them and nothing is freed separately.
TEST(VersionInformation, ReadBackWithGetFileVersionInfo) {
    const std::wstring self = own_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(self.c_str(), &ignored);
    // A size of zero means the version resource could not be read, so the test stops before it
    // asks for data.
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, size, data.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The high word is the major number and the low word the minor, so 0x00010000 reads as 1.0;
    // the zero LS half supplies build 0 and revision 0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    EXPECT_EQ(fixed->dwFileDateMS, 0u);
    EXPECT_EQ(fixed->dwFileDateLS, 0u);

    struct Translation {
        WORD language;
        WORD code_page;
    }* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // The length is in bytes here; at least one whole language and code page pair must be present
    // before it is read.
    ASSERT_GE(length, sizeof(Translation));
    EXPECT_EQ(translation->language, 0x0000);
    // 1200 is UTF-16 and equals 0x04b0, so with language 0 the string table is named 000004b0, the
    // name the queries below use.
    EXPECT_EQ(translation->code_page, 1200);

    const std::pair<const wchar_t*, std::wstring> strings[] = {
        {L"CompanyName", L"quillora"}, {L"FileDescription", L"Quillora Local"},
        {L"FileVersion", L"1.0.0"},    {L"ProductName", L"Quillora Local"},
        {L"ProductVersion", L"1.0.0"},
    };
    for (const auto& [key, expected] : strings) {
        wchar_t* value = nullptr;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
        ASSERT_TRUE(
            VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << win_test::utf8(key);
        EXPECT_EQ(std::wstring(value), expected) << win_test::utf8(key);
    }
}

#pragma pack(push, 2)
// Two-byte packing keeps this at the stored 14 bytes. With default alignment sizeof would be 16,
// and each entry after the first would be read from the wrong offset.
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;
};
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

TEST(IconGroup, SevenSquareImagesInLanguage1033) {
    // Language 1033 is 0x0409: primary language 9 plus sublanguage 1 shifted left by ten bits,
    // 1024 + 9.
    HRSRC found = FindResourceExW(nullptr, RT_GROUP_ICON, MAKEINTRESOURCEW(32512),
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(found, nullptr);
    // The locked pointer refers to the loaded module's own memory, so it needs no release.
    const auto* group =
        static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, found)));
    ASSERT_NE(group, nullptr);
    GroupIconHeader header;
    std::memcpy(&header, group, sizeof header);
    // Type 1 marks an icon group; a cursor group would have 2.
    ASSERT_EQ(header.type, 1);
    ASSERT_EQ(header.count, 7);
    std::vector<int> sizes;
    for (int i = 0; i < header.count; ++i) {
        GroupIconEntry entry;
        // Entries follow the 6-byte header back to back, so entry 2 starts at byte 6 + 2 * 14 =
        // 34. Copying the bytes out avoids assuming any alignment.
        std::memcpy(&entry, group + sizeof header + i * sizeof entry, sizeof entry);
        EXPECT_EQ(entry.width, entry.height);
        EXPECT_EQ(entry.bit_count, 32);
        // A byte cannot hold 256, so the format stores that size as 0.
        sizes.push_back(entry.width == 0 ? 256 : entry.width);
        // Each image is stored as a PNG file.
        HRSRC image = FindResourceW(nullptr, MAKEINTRESOURCEW(entry.id), RT_ICON);
        ASSERT_NE(image, nullptr);
        const auto* bytes =
            static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, image)));
        // The eight signature bytes are compared by count. The escape \x89 ends at P because P is
        // not a hexadecimal digit.
        EXPECT_EQ(std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8), 0) << sizes.back();
    }
    // The vector comparison also fixes the order of the images in the group, smallest first.
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(IconGroup, LoadedAt32And48PixelsAsRgba) {
    for (std::uint32_t size : {32u, 48u}) {
        auto icon = shell::load_module_icon(size, size);
        ASSERT_TRUE(icon.has_value()) << icon.error();
        EXPECT_EQ(icon->width, size);
        EXPECT_EQ(icon->height, size);
        ASSERT_EQ(icon->pixels.size(), std::size_t(size) * size * 4);
        // Drawn on a transparent ground: some pixels opaque, the corner clear.
        std::size_t opaque = 0;
        // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4; each
        // comparison adds 0 or 1.
        for (std::size_t i = 3; i < icon->pixels.size(); i += 4) {
            opaque += icon->pixels[i] == 255;
        }
        // More than a quarter of the pixels must be opaque: at size 32, more than 256 of 1024.
        EXPECT_GT(opaque, std::size_t(size) * size / 4) << size;
        EXPECT_EQ(icon->pixels[3], 0) << size;
    }
}

// Fault caught: the default icon at another size than the system's large icons, which are 32
// pixels at 96 DPI and scale with the DPI (this process's, read apart from the icon metrics).
TEST(DefaultWindowIcon, AtTheSystemsLargeIconSize) {
    const auto config = quillora::materialise_configuration(quillora::packed_assets());
    ASSERT_TRUE(config.default_window_icon.has_value());
    // MulDiv rounds to the nearest integer: 120 DPI gives 40 pixels and 144 DPI gives 48.
    const auto expected =
        static_cast<std::uint32_t>(MulDiv(32, static_cast<int>(GetDpiForSystem()), 96));
    EXPECT_EQ(shell::large_icon_size(), expected);
    EXPECT_EQ(config.default_window_icon->width, expected);
    EXPECT_EQ(config.default_window_icon->height, expected);
    EXPECT_EQ(config.default_window_icon->pixels.size(), std::size_t(expected) * expected * 4);
}

TEST(Manifest, CommonControlsAndPerMonitorAwareness) {
    // Resource number 1 is where Windows looks for an executable's own manifest when it creates
    // the process.
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
    // The length comes from SizeofResource because resource data carries no guaranteed terminator.
    const std::string manifest(bytes, SizeofResource(nullptr, found));
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\""), std::string::npos);
    EXPECT_NE(manifest.find("version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(manifest.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos);
    EXPECT_NE(manifest.find(">PerMonitorV2"), std::string::npos);
    // This search must find nothing: the manifest may not state an execution level.
    EXPECT_EQ(manifest.find("requestedExecutionLevel"), std::string::npos);
}

}  // namespace
