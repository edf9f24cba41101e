/*
 * Reads environment variables, picks the per-user data folder from them, and keeps the list of
 * variables this process has set for its own libraries. get_env copies a value and marks whether
 * it is strict UTF-8, and user_data_base builds on it. set_env_for_own_libraries adds to a list
 * that own_library_variables exposes, so that code starting other programs can leave those names
 * out. The list has no lock, so it must be filled before other threads start.
 */
#include <cstdlib>

#include <os/os.hpp>

namespace os {
namespace {

std::vector<std::string>& library_variables() {
    static std::vector<std::string> names;
    return names;
}

// Decodes each sequence in full and then judges the code point, so overlong forms and surrogates
// fail as well as broken bytes. Empty text is valid.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t min;
        char32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below the two-byte minimum 0x80, and ED A0 80 decodes to the
        // surrogate 0xD800; both are refused.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

std::optional<EnvValue> get_env(std::string_view name) {
    // getenv needs a terminated string, which a string_view doesn't promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    // A variable set to nothing still gives a value, an empty one, which differs from nullopt.
    return EnvValue{value, is_utf8(value)};
}

std::filesystem::path user_data_base() {
    // APPDATA first, so the same variable steers the Windows build, the tests and this one.
    if (auto appdata = get_env("APPDATA")) {
        return appdata->valid_unicode ? std::filesystem::path(appdata->value)
                                      : std::filesystem::path(".");
    }
    // The XDG rules: an empty or relative XDG_DATA_HOME is ignored.
    if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->value.empty() && xdg->value[0] == '/') {
        return xdg->value;
    }
    if (auto home = get_env("HOME"); home && !home->value.empty()) {
        return std::filesystem::path(home->value) / ".local" / "share";
    }
    // Relative, so it means the working directory at the time the path is used.
    return ".";
}

void set_env_for_own_libraries(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) {
        return;  // given to the program: passed on as given
    }
    // Recorded only when the call succeeded, so the list never names a variable the program was
    // given.
    if (::setenv(name, value, 0) == 0) {
        library_variables().emplace_back(name);
    }
}

const std::vector<std::string>& own_library_variables() {
    return library_variables();
}

}  // namespace os
