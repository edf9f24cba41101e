// The application icon file and the choice and decoding of the window icon.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <shell/icon.hpp>

namespace {

std::vector<std::uint8_t> icon_file() {
    std::ifstream in(SOURCE_DIR "/launcher/icons/icon.ico", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

TEST(IconFile, SevenSquarePngImagesAt32Bits) {
    const auto bytes = icon_file();
    auto images = shell::read_ico(bytes);
    ASSERT_TRUE(images.has_value()) << images.error();
    std::vector<std::uint32_t> sizes;
    for (const auto& image : *images) {
        sizes.push_back(image.width);
        EXPECT_EQ(image.height, image.width);
        EXPECT_EQ(image.bits_per_pixel, 32);
        ASSERT_TRUE(image.png);
        // The PNG's own header agrees: same size, 8 bits per channel, RGBA (colour type 6).
        EXPECT_EQ(be32(image.data, 16), image.width);
        EXPECT_EQ(be32(image.data, 20), image.height);
        EXPECT_EQ(image.data[24], 8);
        EXPECT_EQ(image.data[25], 6);
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(IconChoice, NearestSizeAndLargerOnATie) {
    const auto bytes = icon_file();
    const auto images = *shell::read_ico(bytes);
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {32, 32}, {48, 48},  {16, 16}, {1, 16},    {20, 24},   {28, 32},   {40, 48},
        {56, 64}, {96, 128}, {80, 64}, {300, 256}, {192, 256}, {191, 128},
    };
    for (const auto& [desired, chosen] : cases) {
        EXPECT_EQ(images[shell::nearest_icon(images, desired)].width, chosen) << desired;
    }
}

TEST(IconChoice, LargeIconSizeFollowsTheDesktopResolution) {
    const std::pair<double, std::uint32_t> cases[] = {
        {96, 32}, {120, 40}, {144, 48}, {192, 64}, {0, 32}, {-5, 32},
    };
    for (const auto& [dpi, size] : cases) {
        EXPECT_EQ(shell::large_icon_size_for_dpi(dpi), size) << dpi;
    }
}

// The .ico's own image of the given width, decoded here with gdk-pixbuf straight from its PNG
// bytes: the reference for what the icon must show, independent of the code under test.
struct Reference {
    std::uint32_t size = 0;
    std::vector<std::uint8_t> rgba;
};

Reference decoded_image(std::span<const std::uint8_t> bytes, std::uint32_t width) {
    Reference reference;
    const auto images = shell::read_ico(bytes);
    if (!images) {
        return reference;
    }
    for (const auto& image : *images) {
        if (image.width != width || !image.png) {
            continue;
        }
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (gdk_pixbuf_loader_write(loader, image.data.data(), image.data.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_width(pixbuf) == int(width)) {
                const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
                const int stride = gdk_pixbuf_get_rowstride(pixbuf);
                for (std::uint32_t y = 0; y < width; ++y) {
                    const guchar* row = pixels + std::size_t(y) * stride;
                    reference.rgba.insert(reference.rgba.end(), row, row + width * 4);
                }
                reference.size = width;
            }
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    return reference;
}

// One channel premultiplied by alpha: fully transparent pixels may hold any colour.
int premultiplied(std::span<const std::uint8_t> rgba, std::size_t pixel, int channel) {
    const int alpha = rgba[pixel * 4 + 3];
    return channel == 3 ? alpha : rgba[pixel * 4 + channel] * alpha / 255;
}

// Faults caught: the image chosen or decoded wrongly, and (between the file's sizes) the
// scaling replaced by anything that does not show the nearest image, such as a blank one.
TEST(IconDecoding, DecodesTheNearestImageToRgbaAtTheDesiredSize) {
    const auto bytes = icon_file();
    struct Case {
        std::uint32_t desired;
        std::uint32_t nearest;  // the file's image it must show
    };
    for (const Case c : {Case{32, 32}, Case{48, 48}, Case{20, 24}, Case{40, 48}}) {
        SCOPED_TRACE(c.desired);
        const std::uint32_t size = c.desired;
        auto icon = shell::load_icon(bytes, size);
        ASSERT_TRUE(icon.has_value()) << icon.error();
        EXPECT_EQ(icon->width, size);
        EXPECT_EQ(icon->height, size);
        ASSERT_EQ(icon->pixels.size(), std::size_t(size) * size * 4);
        // A round ball: transparent corners, an opaque, dark centre-bottom of black felt ball.
        const auto alpha = [&](std::uint32_t x, std::uint32_t y) {
            return icon->pixels[(std::size_t(y) * size + x) * 4 + 3];
        };
        EXPECT_EQ(alpha(0, 0), 0);
        EXPECT_EQ(alpha(size - 1, size - 1), 0);
        EXPECT_EQ(alpha(size / 2, size / 2), 255);
        const std::size_t low = (std::size_t(size * 7 / 8) * size + size / 2) * 4;
        EXPECT_LT(icon->pixels[low], 80);  // the black of the ball, not the white disc

        const Reference reference = decoded_image(bytes, c.nearest);
        ASSERT_EQ(reference.size, c.nearest);
        if (c.nearest == size) {
            EXPECT_EQ(icon->pixels, reference.rgba);
            continue;
        }
        // Scaled: each pixel against the reference pixel under its centre, on average within
        // a few levels (scaling blurs the edges a little).
        long difference = 0;
        for (std::uint32_t y = 0; y < size; ++y) {
            for (std::uint32_t x = 0; x < size; ++x) {
                const std::size_t sx = (2 * x + 1) * c.nearest / (2 * size);
                const std::size_t sy = (2 * y + 1) * c.nearest / (2 * size);
                for (int channel = 0; channel < 4; ++channel) {
                    difference +=
                        std::abs(premultiplied(icon->pixels, std::size_t(y) * size + x, channel) -
                                 premultiplied(reference.rgba, sy * c.nearest + sx, channel));
                }
            }
        }
        EXPECT_LT(double(difference) / (double(size) * size * 4), 12.0);
    }
}

TEST(IconDecoding, BrokenFilesAreErrors) {
    auto bytes = icon_file();
    EXPECT_FALSE(shell::load_icon(std::vector<std::uint8_t>{1, 2, 3}, 32).has_value());
    EXPECT_FALSE(shell::read_ico(std::span(bytes).first(40)).has_value());  // cut directory

    // The 32-pixel PNG with its pixel data damaged: the directory is fine, decoding is not.
    const auto images = *shell::read_ico(bytes);
    const auto& image = images[shell::nearest_icon(images, 32)];
    const std::size_t offset = image.data.data() - bytes.data();
    for (std::size_t i = 40; i < image.data.size() - 12; ++i) {
        bytes[offset + i] ^= 0x5a;
    }
    auto broken = shell::load_icon(bytes, 32);
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().find("icono"), std::string::npos);
}

}  // namespace
