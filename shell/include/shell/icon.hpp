#pragma once
// Window icons from a Windows .ico file: read its directory, pick the image nearest the size the
// desktop uses for large icons, and decode it to RGBA pixels at that size.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <shell/config.hpp>

namespace shell {

struct IcoImage {
    std::uint32_t width = 0;  // 256 for the directory's 0
    std::uint32_t height = 0;
    std::uint16_t bits_per_pixel = 0;
    bool png = false;  // stored as a PNG file rather than a bitmap
    std::span<const std::uint8_t> data;
};

// The images listed in an .ico file, in file order; their data points into `ico`.
std::expected<std::vector<IcoImage>, std::string> read_ico(std::span<const std::uint8_t> ico);

// Index of the image whose width is nearest `desired`; on a tie the larger image, since
// scaling down loses less than scaling up. `images` must not be empty.
std::size_t nearest_icon(std::span<const IcoImage> images, std::uint32_t desired);

// The nearest image decoded to RGBA and scaled, if needed, to desired × desired.
std::expected<RgbaImage, std::string> load_icon(std::span<const std::uint8_t> ico,
                                                std::uint32_t desired);

// The desktop's large-icon size: on Windows the system's (SM_CXICON; 32 when it reports none),
// elsewhere 32 pixels at 96 dpi, growing with the desktop's font resolution (Xft.dpi) as large
// icons do with display scaling.
std::uint32_t large_icon_size();

// The default window icon at the large-icon size. On Windows it is the program's own icon
// resource 32512 as the system loads it; elsewhere the nearest image of the packed .ico.
std::expected<RgbaImage, std::string> default_window_icon(std::span<const std::uint8_t> ico);

#ifdef _WIN32
// Icon resource 32512 of the running program, loaded by the system at the given size.
std::expected<RgbaImage, std::string> load_module_icon(std::uint32_t width, std::uint32_t height);
#endif
std::uint32_t large_icon_size_for_dpi(double dpi);

}  // namespace shell
