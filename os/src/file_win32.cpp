#include <windows.h>

#include <os/os.hpp>

namespace os {

void Handle::reset() {
    if (native_ != INVALID) {
        CloseHandle(native_);
        native_ = INVALID;
    }
}

bool is_regular_file(const std::filesystem::path& path) {
    // Opening without access and without FILE_FLAG_OPEN_REPARSE_POINT follows links, so a link
    // counts as its target and a broken one as missing; folders need backup semantics to open.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    return read &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

namespace {

bool is_folder(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::expected<void, std::string> create_directories(const std::filesystem::path& path) {
    if (path.empty()) {
        return {};
    }
    if (CreateDirectoryW(path.c_str(), nullptr)) {
        return {};
    }
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && is_folder(path)) {
        return {};
    }
    if (error == ERROR_PATH_NOT_FOUND) {
        // Make the missing parents first, then this one.
        const std::filesystem::path parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            if (auto made = os::create_directories(parent); !made) {
                return made;
            }
            if (CreateDirectoryW(path.c_str(), nullptr)) {
                return {};
            }
            error = GetLastError();
            if (error == ERROR_ALREADY_EXISTS && is_folder(path)) {
                return {};
            }
        }
    }
    return std::unexpected(error_text(static_cast<int>(error)));
}

namespace {

std::expected<Handle, std::string> open_with(const std::filesystem::path& path, DWORD access,
                                             DWORD disposition) {
    // Full sharing: other readers, appenders and deleters are never locked out. No security
    // attributes, so the handle is not inheritable.
    HANDLE file =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error_text());
    }
    return Handle(file);
}

}  // namespace

std::expected<Handle, std::string> open_append(const std::filesystem::path& path) {
    // FILE_GENERIC_WRITE without FILE_WRITE_DATA: every write lands at the end of the file.
    constexpr DWORD APPEND_ONLY = 0x120114;
    static_assert(APPEND_ONLY == (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA));
    return open_with(path, APPEND_ONLY, OPEN_ALWAYS);
}

std::expected<Handle, std::string> open_truncate(const std::filesystem::path& path) {
    return open_with(path, GENERIC_WRITE, CREATE_ALWAYS);
}

std::expected<bool, std::string> create_new(const std::filesystem::path& path) {
    // CREATE_NEW fails on any name that exists; FILE_FLAG_OPEN_REPARSE_POINT keeps a link from
    // being followed, so a dangling one counts as taken too.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return false;
        }
        return std::unexpected(error_text(static_cast<int>(error)));
    }
    CloseHandle(file);
    return true;
}

std::expected<Handle, std::string> duplicate(const Handle& handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle.get(), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return std::unexpected(last_error_text());
    }
    return Handle(copy);
}

bool write_once(const Handle& handle, std::string_view bytes) {
    DWORD written = 0;
    return WriteFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) != 0 &&
           written == bytes.size();
}

std::expected<std::filesystem::path, std::string> executable_path() {
    // Grown until the whole path fits: long paths exceed MAX_PATH.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::unexpected(last_error_text());
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace os
