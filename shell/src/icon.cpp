// The .ico directory and the choice of image; the decoding lives with the platform.

#include <algorithm>
#include <cmath>

#include <shell/icon.hpp>

namespace shell {
namespace {

// Reads two bytes in little-endian order without a bounds check, so the caller must already know
// that at + 1 lies inside b.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | (std::uint32_t(b[at + 1]) << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}

}  // namespace

std::expected<std::vector<IcoImage>, std::string> read_ico(std::span<const std::uint8_t> ico) {
    constexpr std::size_t HEADER = 6, ENTRY = 16;
    if (ico.size() < HEADER || le16(ico, 0) != 0 || le16(ico, 2) != 1) {
        return std::unexpected("no es un archivo de icono");
    }
    const std::size_t count = le16(ico, 4);
    if (count == 0) {
        return std::unexpected("el icono no contiene imágenes");
    }
    // Once this passes, every entry read in the loop is in bounds. The count comes from 16 bits,
    // so the product is at most 65535 * 16 and cannot overflow.
    if (ico.size() < HEADER + count * ENTRY) {
        return std::unexpected("el directorio del icono está truncado");
    }
    std::vector<IcoImage> images;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = HEADER + i * ENTRY;
        const std::size_t size = le32(ico, entry + 8);
        const std::size_t offset = le32(ico, entry + 12);
        // The offset is tested first so that the subtraction cannot wrap. The minimum of 8 bytes
        // keeps the PNG signature comparison below inside the image data.
        if (offset > ico.size() || size > ico.size() - offset || size < 8) {
            return std::unexpected("la imagen " + std::to_string(i + 1) +
                                   " del icono queda fuera del archivo");
        }
        IcoImage image;
        // A dimension is stored in one byte, so 256 does not fit and is written as 0.
        image.width = ico[entry] == 0 ? 256 : ico[entry];
        image.height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
        image.bits_per_pixel = static_cast<std::uint16_t>(le16(ico, entry + 6));
        // This is a view into ico, not a copy, so the caller's buffer must outlive the returned
        // images.
        image.data = ico.subspan(offset, size);
        static constexpr std::uint8_t PNG_MAGIC[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        image.png = std::equal(std::begin(PNG_MAGIC), std::end(PNG_MAGIC), image.data.begin());
        images.push_back(image);
    }
    return images;
}

// Returns index 0 for an empty span, so callers must check for images first, as read_ico does. On
// a tie the wider image wins: for widths 16, 32 and 48 and a desired 40, both 32 and 48 are 8 away
// and 48 is chosen.
std::size_t nearest_icon(std::span<const IcoImage> images, std::uint32_t desired) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < images.size(); ++i) {
        const auto distance = [&](std::size_t k) {
            return std::abs(std::int64_t(images[k].width) - std::int64_t(desired));
        };
        if (distance(i) < distance(best) ||
            (distance(i) == distance(best) && images[i].width > images[best].width)) {
            best = i;
        }
    }
    return best;
}

std::uint32_t large_icon_size_for_dpi(double dpi) {
    // Written as a negation so that NaN, which fails every comparison, also lands here.
    if (!(dpi > 0) || !std::isfinite(dpi)) {
        return 32;
    }
    // 144 dpi gives 48 pixels. A result that rounds to 0 falls back to 32.
    const double size = std::round(32.0 * dpi / 96.0);
    return size < 1 ? 32 : static_cast<std::uint32_t>(std::min(size, 1024.0));
}

}  // namespace shell
