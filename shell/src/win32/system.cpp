// Executable folder, per-user folders, error texts and the fatal-error report of the win32
// backend.

#include "system.hpp"

#include <shlobj.h>

#include <cstdio>
#include <string>
#include <vector>

#include "com.hpp"

namespace shell::win32 {

// Answers the backend's questions to Windows about paths, error wording and where a fatal message
// can be seen. The two folder lookups hand back either a path or a ready-made error string, so
// callers need not read the last error themselves. Reporting a fatal error first runs the standard
// error check, which is more than a query: it may attach the process to its parent's console and
// redirect stderr there.
std::expected<std::wstring, std::string> executable_folder() {
    // The path may be longer than MAX_PATH; grow the buffer until it fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        // A truncated path returns the buffer's full size, so only a strictly smaller length means
        // it fitted. The buffer doubles from 260 through 520 and 1040 up to 33280, where a path
        // still cut short is an error.
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::unexpected("GetModuleFileNameW: " + win32_error_text(GetLastError()));
        }
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            const auto slash = path.find_last_of(L"\\/");
            if (slash == std::wstring::npos) {
                return std::unexpected(std::string("la ruta del programa no tiene carpeta"));
            }
            path.resize(slash);
            return path;
        }
        if (buffer.size() >= 32768) {
            return std::unexpected(std::string("la ruta del programa es demasiado larga"));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::expected<std::filesystem::path, std::string> local_app_data() {
    PWSTR folder = nullptr;
    const HRESULT hr =
        SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(hr) || folder == nullptr) {
        // The shell's string is the caller's to free even after a failure, and freeing null does
        // nothing.
        CoTaskMemFree(folder);
        return std::unexpected("SHGetKnownFolderPath(LocalAppData): " + hresult_text(hr));
    }
    std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    return path;
}

std::string win32_error_text(DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast and the LocalFree below. An unknown code leaves null and length 0, giving just "
    // (os error N)".
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", length);
    LocalFree(text);
    // System messages usually end in a line break, which would split the text from its code.
    while (!message.empty() && iswspace(message.back())) {
        message.pop_back();
    }
    return narrow(message) + " (os error " + std::to_string(code) + ")";
}

namespace {

bool handle_leads_somewhere(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // FILE_TYPE_UNKNOWN is also what a failed call returns; clearing the last error first tells
    // the two apart.
    SetLastError(NO_ERROR);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

}  // namespace

bool has_standard_error() {
    if (handle_leads_somewhere(GetStdHandle(STD_ERROR_HANDLE))) {
        return true;
    }
    // A GUI program started from a console window does not get that console's streams; it can
    // still write into it by attaching to its parent's console.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        return false;
    }
    if (std::freopen("CONOUT$", "w", stderr) == nullptr) {
        return false;
    }
    HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return false;
    }
    // freopen redirected only the C stream; this sets the Win32 handle too, so a later call
    // succeeds at the first check. The handle stays open for that reason.
    SetStdHandle(STD_ERROR_HANDLE, console);
    return true;
}

void report_fatal(const std::string& title, const std::string& text) {
    if (has_standard_error()) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        return;
    }
    // Without an owner window, this works even before any window exists, and it blocks until
    // dismissed.
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace shell::win32
