#include <windows.h>

#include <os/os.hpp>

namespace os {

std::expected<std::optional<std::string>, std::string> read_whole_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
    // Full sharing, so a person's editor holding the file open is no failure.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::optional<std::string>();
        }
        return std::unexpected(error_text(static_cast<int>(error)));
    }
    const Handle file(handle);
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return std::unexpected(error_text(ERROR_INVALID_FUNCTION));
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) {
        return std::unexpected(last_error_text());
    }
    if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
        return std::unexpected("ocupa más de " + std::to_string(max_bytes) + " bytes");
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
            return std::unexpected(last_error_text());
        }
        if (got == 0) {
            return std::optional<std::string>(std::move(content));
        }
        if (content.size() + got > max_bytes) {
            return std::unexpected("ocupa más de " + std::to_string(max_bytes) + " bytes");
        }
        content.append(buffer, got);
    }
}

// How long a replace waits, at most, for others to let go of the file: 40 × 25 ms.
constexpr int REPLACE_ATTEMPTS = 40;
constexpr DWORD REPLACE_RETRY_PAUSE_MS = 25;

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary += L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    (void)DeleteFileW(temporary.c_str());  // left by a crash of an earlier process with this id

    HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error_text());
    }
    auto fail = [&](DWORD code) -> std::expected<void, std::string> {
        (void)DeleteFileW(temporary.c_str());
        return std::unexpected(error_text(static_cast<int>(code)));
    };
    {
        Handle file(handle);
        DWORD wrote = 0;
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) ||
            wrote != bytes.size()) {
            const DWORD error = GetLastError();
            file.reset();
            return fail(error == ERROR_SUCCESS ? ERROR_HANDLE_DISK_FULL : error);
        }
        // On disk before the rename, or a crash could leave the new name on empty content.
        if (!FlushFileBuffers(handle)) {
            const DWORD error = GetLastError();
            file.reset();
            return fail(error);
        }
    }
    // Replaces the old file in one step; WRITE_THROUGH returns once the rename is on disk. A
    // file someone else has open without letting it be deleted (a virus scanner, an editor or a
    // backup reading it) cannot be replaced until they let go, which is usually a moment: the
    // rename is tried again for a while before the write is given up.
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(temporary.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        const DWORD error = GetLastError();
        const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                          error == ERROR_LOCK_VIOLATION;
        if (!held || attempt == REPLACE_ATTEMPTS) {
            return fail(error);
        }
        Sleep(REPLACE_RETRY_PAUSE_MS);
    }
}

}  // namespace os
