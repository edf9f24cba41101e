#include "webkit_library.hpp"

#include <dlfcn.h>

#include <optional>

namespace shell::gtk {
namespace {

// The engine's library for the API version whose headers this program is built with.
constexpr const char* WEBKIT_SONAME = "libwebkit2gtk-4.1.so.0";

std::expected<WebKitLibrary, std::string> load() {
    // Global, as when linked: the engine's own modules may look its symbols up by name.
    void* handle = dlopen(WEBKIT_SONAME, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return std::unexpected(std::string("no se pudo abrir ") + WEBKIT_SONAME + ": " +
                               (why != nullptr ? why : "error desconocido"));
    }
    WebKitLibrary library;
    std::string missing;
#define QUILLORA_WEBKIT_LOOKUP(name)                                               \
    library.name = reinterpret_cast<decltype(library.name)>(dlsym(handle, #name)); \
    if (library.name == nullptr && missing.empty()) {                              \
        missing = #name;                                                           \
    }
    QUILLORA_WEBKIT_FUNCTIONS(QUILLORA_WEBKIT_LOOKUP)
#undef QUILLORA_WEBKIT_LOOKUP
    if (!missing.empty()) {
        // The handle stays open: the library may have registered types already.
        return std::unexpected(std::string(WEBKIT_SONAME) + " no tiene " + missing);
    }
    return library;
}

const std::expected<WebKitLibrary, std::string>& loaded() {
    static const std::expected<WebKitLibrary, std::string> library = load();
    return library;
}

}  // namespace

std::expected<const WebKitLibrary*, std::string> open_webkit() {
    const auto& library = loaded();
    if (!library) {
        return std::unexpected(library.error());
    }
    return &*library;
}

const WebKitLibrary& webkit() {
    return *loaded();
}

bool is_web_view(GtkWidget* widget) {
    return widget != nullptr &&
           G_TYPE_CHECK_INSTANCE_TYPE(widget, webkit().webkit_web_view_get_type());
}

}  // namespace shell::gtk
