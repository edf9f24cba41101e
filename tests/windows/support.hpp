/*
 * Gives tests isolated surroundings and simple ways to inspect what a launched program left
 * behind. TempDir and ScopedEnv tie their changes to a scope: the destructor removes the folder or
 * puts the old value back, so a variable that points into a folder should be declared after it.
 * The remaining helpers are free functions that keep no state, and log_messages builds on
 * read_file and lines.
 */
#pragma once
// Helpers of the Windows tests: a scratch folder with a name the ANSI code page cannot hold,
// environment variables set for one test through the wide API, and whole-file reads.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace win_test {

class TempDir {
  public:
    TempDir() {
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        static int counter = 0;
        // The process id separates test programs running at once and the counter separates objects
        // within one: process 1234 gets quillora-prueba-1234-1, then quillora-prueba-1234-2.
        path_ = std::filesystem::path(base) /
                (L"quillora-prueba-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter));
        std::filesystem::create_directories(path_);
    }
    // A copy would delete the same folder a second time, so copying is ruled out.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing; a file still in use just
        // leaves the folder behind.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) a variable until the end of the scope.
class ScopedEnv {
  public:
    ScopedEnv(std::wstring name, std::optional<std::wstring> value) : name_(std::move(name)) {
        wchar_t buffer[32768];
        const DWORD length = GetEnvironmentVariableW(name_.c_str(), buffer, 32768);
        if (length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
            old_ = std::wstring(buffer, length);
        }
        apply(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { apply(old_); }

  private:
    void apply(const std::optional<std::wstring>& value) {
        // A null value deletes the variable, so a name that was absent before becomes absent
        // again.
        SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
    }
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// A file that cannot be opened gives an empty string. Binary mode keeps carriage returns.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final newline adds no empty entry: "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The launcher log's messages, time stamps removed.
inline std::vector<std::string> log_messages(const std::filesystem::path& log) {
    std::vector<std::string> messages;
    for (const std::string& line : lines(read_file(log))) {
        const auto close = line.find("] ");
        // Cuts after the first "] ", so "[x] Servidor disponible." becomes "Servidor disponible.";
        // a line without it is kept whole.
        messages.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return messages;
}

inline std::string utf8(const std::wstring& wide) {
    // The first call only measures. With an explicit length no terminator is counted, and empty
    // input gives an empty string.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), bytes,
                        nullptr, nullptr);
    return out;
}

// Waits for a process to end and returns its exit code.
inline DWORD wait_exit_code(HANDLE process, DWORD timeout_ms = 60000) {
    if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) {
        // STILL_ACTIVE also reports a timeout or a failed wait. The handle stays the caller's to
        // close.
        return STILL_ACTIVE;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

}  // namespace win_test
