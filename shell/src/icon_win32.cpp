// The window icon on Windows: the program's own icon resource (group 32512) at the system's
// large-icon size, read back as RGBA pixels.

#include <windows.h>

#include <shell/icon.hpp>

namespace shell {
namespace {

constexpr int APPLICATION_ICON = 32512;

// Owned GDI objects, released on every path.
struct IconHandle {
    HICON icon = nullptr;
    ~IconHandle() {
        if (icon != nullptr) {
            DestroyIcon(icon);
        }
    }
};
struct IconBitmaps {
    ICONINFO info{};
    ~IconBitmaps() {
        if (info.hbmColor != nullptr) {
            DeleteObject(info.hbmColor);
        }
        if (info.hbmMask != nullptr) {
            DeleteObject(info.hbmMask);
        }
    }
};
struct ScreenDc {
    HDC dc = GetDC(nullptr);
    ~ScreenDc() {
        if (dc != nullptr) {
            ReleaseDC(nullptr, dc);
        }
    }
};

}  // namespace

std::uint32_t large_icon_size() {
    const int width = GetSystemMetrics(SM_CXICON);
    return width <= 0 ? 32 : static_cast<std::uint32_t>(width);
}

std::expected<RgbaImage, std::string> load_module_icon(std::uint32_t width, std::uint32_t height) {
    IconHandle icon;
    icon.icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(APPLICATION_ICON), IMAGE_ICON,
                   static_cast<int>(width), static_cast<int>(height), LR_DEFAULTCOLOR));
    if (icon.icon == nullptr) {
        return std::unexpected("LoadImageW falló con el código " + std::to_string(GetLastError()));
    }
    IconBitmaps bitmaps;
    if (!GetIconInfo(icon.icon, &bitmaps.info) || bitmaps.info.hbmColor == nullptr) {
        return std::unexpected(std::string("el icono no tiene imagen en color"));
    }
    BITMAP color{};
    if (GetObjectW(bitmaps.info.hbmColor, sizeof color, &color) == 0) {
        return std::unexpected(std::string("no se pudo leer el mapa de bits del icono"));
    }

    // Top-down 32-bit BGRA rows, as the bitmap holds them.
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = color.bmWidth;
    format.bmiHeader.biHeight = -color.bmHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(color.bmWidth);
    image.height = static_cast<std::uint32_t>(color.bmHeight);
    image.pixels.resize(std::size_t(image.width) * image.height * 4);
    ScreenDc screen;
    if (screen.dc == nullptr || GetDIBits(screen.dc, bitmaps.info.hbmColor, 0, image.height,
                                          image.pixels.data(), &format, DIB_RGB_COLORS) == 0) {
        return std::unexpected(std::string("no se pudieron leer los píxeles del icono"));
    }
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        std::swap(image.pixels[i], image.pixels[i + 2]);  // BGRA → RGBA
    }
    return image;
}

std::expected<RgbaImage, std::string> default_window_icon(std::span<const std::uint8_t> /*ico*/) {
    // The icon group in the program's resources is the same file the build packed; loading it
    // through the system picks the image the system itself would show.
    const std::uint32_t size = large_icon_size();
    return load_module_icon(size, size);
}

}  // namespace shell
