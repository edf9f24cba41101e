#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <os/os.hpp>

namespace os {

std::expected<std::optional<std::string>, std::string> read_whole_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::optional<std::string>();
        }
        return std::unexpected(last_error_text());
    }
    const Handle file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(last_error_text());
    }
    // A folder, pipe or device in the file's place is no file of ours (and a pipe would block).
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(error_text(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    }
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        return std::unexpected("ocupa más de " + std::to_string(max_bytes) + " bytes");
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(last_error_text());
        }
        if (got == 0) {
            return std::optional<std::string>(std::move(content));
        }
        // The file may have grown since fstat.
        if (content.size() + static_cast<std::size_t>(got) > max_bytes) {
            return std::unexpected("ocupa más de " + std::to_string(max_bytes) + " bytes");
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
    // One temporary name per process: two runs of the program never share one.
    std::filesystem::path temporary = path;
    std::string suffix = ".";
    suffix += std::to_string(::getpid());
    suffix += ".tmp";
    temporary += suffix;
    (void)::unlink(temporary.c_str());  // left by a crash of an earlier process with this pid

    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(last_error_text());
    }
    auto fail = [&](int code) -> std::expected<void, std::string> {
        (void)::unlink(temporary.c_str());
        return std::unexpected(error_text(code));
    };
    {
        const Handle file(fd);
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t wrote = ::write(fd, rest.data(), rest.size());
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                return fail(wrote < 0 ? errno : ENOSPC);
            }
            rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
        // On disk before the rename, or a crash could leave the new name on empty content.
        if (::fsync(fd) != 0) {
            return fail(errno);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(errno);
    }
    // The rename itself lasts once the folder is on disk; a failure here changes nothing read.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace os
