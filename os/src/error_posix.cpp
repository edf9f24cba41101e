#include <cerrno>
#include <cstring>

#include <os/os.hpp>

namespace os {

std::string error_text(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() {
    return error_text(errno);
}

}  // namespace os
