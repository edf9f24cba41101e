#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <os/os.hpp>

namespace os {

void Handle::reset() {
    if (native_ != INVALID) {
        ::close(native_);
        native_ = INVALID;
    }
}

bool is_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows links, so a link counts as what it points at and a broken one as missing.
    // Only a regular file: a named pipe in the runtime's place would hang whoever opens it, and
    // a device or a socket is no program or script either.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::expected<void, std::string> create_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return std::unexpected(error_text(ec.value()));
    }
    return {};
}

namespace {

std::expected<Handle, std::string> open_with(const std::filesystem::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(last_error_text());
    }
    return Handle(fd);
}

}  // namespace

std::expected<Handle, std::string> open_append(const std::filesystem::path& path) {
    return open_with(path, O_WRONLY | O_APPEND | O_CREAT);
}

std::expected<Handle, std::string> open_truncate(const std::filesystem::path& path) {
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC);
}

std::expected<bool, std::string> create_new(const std::filesystem::path& path) {
    // O_EXCL with O_CREAT fails on any name that exists, a link included, dangling or not.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        return std::unexpected(last_error_text());
    }
    ::close(fd);
    return true;
}

std::expected<Handle, std::string> duplicate(const Handle& handle) {
    int fd = ::fcntl(handle.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(last_error_text());
    }
    return Handle(fd);
}

bool write_once(const Handle& handle, std::string_view bytes) {
    ssize_t written;
    do {
        written = ::write(handle.get(), bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(bytes.size());
}

std::expected<std::filesystem::path, std::string> executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(error_text(ec.value()));
    }
    return exe;
}

}  // namespace os
