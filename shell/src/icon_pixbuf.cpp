// Icon decoding with gdk-pixbuf, which needs no display and may run on any thread.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

#include <shell/icon.hpp>

namespace shell {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed creation never reaches
// g_object_unref.
struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

// A one-image .ico around a bitmap entry, since a bare bitmap says nothing of its own format.
std::vector<std::uint8_t> single_image_ico(const IcoImage& image) {
    // The header holds a reserved zero, type 1 and a count of 1, each as a little-endian 16-bit
    // value.
    std::vector<std::uint8_t> file = {0, 0, 1, 0, 1, 0};
    const auto push32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    // A width of 256 becomes 0 here, which is how the directory stores it and the reverse of what
    // read_ico does.
    file.push_back(static_cast<std::uint8_t>(image.width & 0xff));
    file.push_back(static_cast<std::uint8_t>(image.height & 0xff));
    file.insert(file.end(), {0, 0, 1, 0});
    file.push_back(static_cast<std::uint8_t>(image.bits_per_pixel & 0xff));
    file.push_back(static_cast<std::uint8_t>(image.bits_per_pixel >> 8));
    push32(static_cast<std::uint32_t>(image.data.size()));
    // The image data starts right after the 6-byte header and the single 16-byte entry.
    push32(22);
    file.insert(file.end(), image.data.begin(), image.data.end());
    return file;
}

// Feeds all the bytes to a loader, closes it and returns the finished image. A null type leaves
// the format to be detected from the data.
std::expected<GPtr<GdkPixbuf>, std::string> decode(std::span<const std::uint8_t> bytes,
                                                   const char* type) {
    GError* raw_error = nullptr;
    GPtr<GdkPixbufLoader> loader(type ? gdk_pixbuf_loader_new_with_type(type, &raw_error)
                                      : gdk_pixbuf_loader_new());
    bool ok = loader != nullptr &&
              gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw_error);
    // Closing is required even after a failed write.
    if (loader != nullptr) {
        // After a failed write raw_error may already hold an error, and a GError must not be set
        // over another, so close then gets null. The close call stands before "&& ok" so that it
        // runs either way while the earlier failure is kept.
        ok = gdk_pixbuf_loader_close(loader.get(), ok ? &raw_error : nullptr) && ok;
    }
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!ok) {
        return std::unexpected(std::string("no se pudo decodificar la imagen del icono") +
                               (error ? std::string(": ") + error->message : std::string()));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf == nullptr) {
        return std::unexpected("la imagen del icono está vacía");
    }
    // The loader owns the pixbuf it hands out and is released when this function returns, so the
    // result needs a reference of its own.
    return GPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace

std::expected<RgbaImage, std::string> load_icon(std::span<const std::uint8_t> ico,
                                                std::uint32_t desired) {
    auto images = read_ico(ico);
    if (!images) {
        return std::unexpected(images.error());
    }
    const IcoImage& chosen = (*images)[nearest_icon(*images, desired)];
    std::vector<std::uint8_t> wrapped;
    // A PNG entry is a complete file and is decoded as it stands. A bitmap entry goes through
    // single_image_ico first, and the comma makes sure wrapped is filled before decode reads it.
    auto pixbuf = chosen.png ? decode(chosen.data, "png")
                             : (wrapped = single_image_ico(chosen), decode(wrapped, "ico"));
    if (!pixbuf) {
        return std::unexpected(pixbuf.error());
    }

    GPtr<GdkPixbuf> image = std::move(*pixbuf);
    if (!gdk_pixbuf_get_has_alpha(image.get())) {
        // FALSE means that no colour is turned transparent, so the added alpha is opaque
        // throughout. The right side is evaluated before reset drops the old image.
        image.reset(gdk_pixbuf_add_alpha(image.get(), FALSE, 0, 0, 0));
    }
    // Both sides are forced to the desired size, so an image that is not square is stretched
    // rather than padded.
    if (std::uint32_t(gdk_pixbuf_get_width(image.get())) != desired ||
        std::uint32_t(gdk_pixbuf_get_height(image.get())) != desired) {
        image.reset(
            gdk_pixbuf_scale_simple(image.get(), int(desired), int(desired), GDK_INTERP_HYPER));
    }
    // Scaling can return null when memory runs out. The copy below relies on exactly four 8-bit
    // channels.
    if (image == nullptr || gdk_pixbuf_get_n_channels(image.get()) != 4 ||
        gdk_pixbuf_get_bits_per_sample(image.get()) != 8) {
        return std::unexpected("no se pudo convertir el icono a RGBA");
    }

    RgbaImage rgba;
    rgba.width = desired;
    rgba.height = desired;
    rgba.pixels.reserve(std::size_t(desired) * desired * 4);
    const guchar* pixels = gdk_pixbuf_read_pixels(image.get());
    const int stride = gdk_pixbuf_get_rowstride(image.get());
    for (std::uint32_t y = 0; y < desired; ++y) {
        // Rows can be padded, so the source advances by the stride while only desired * 4 bytes
        // are copied, leaving the result tightly packed.
        const guchar* row = pixels + std::size_t(y) * stride;
        rgba.pixels.insert(rgba.pixels.end(), row, row + std::size_t(desired) * 4);
    }
    return rgba;
}

std::expected<RgbaImage, std::string> default_window_icon(std::span<const std::uint8_t> ico) {
    return load_icon(ico, large_icon_size());
}

}  // namespace shell
