#pragma once
// The thin OS layer: everything the launcher asks of the operating system, behind small
// portable functions. Each function has one implementation per platform (posix, win32), chosen
// by the build; nothing above this layer sees a platform type.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// "{system text} (os error {code})" for a system error code.
std::string error_text(int code);
// The same for the calling thread's last error (errno, GetLastError).
std::string last_error_text();

// One owned handle (a file descriptor here). Closed once, when the owner lets go of it.
class Handle {
  public:
    Handle() = default;
    explicit Handle(NativeHandle native) : native_(native) {}
    Handle(Handle&& other) noexcept : native_(std::exchange(other.native_, INVALID)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            native_ = std::exchange(other.native_, INVALID);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    explicit operator bool() const { return native_ != INVALID; }
    NativeHandle get() const { return native_; }
    NativeHandle release() { return std::exchange(native_, INVALID); }
    void reset();

#ifdef _WIN32
    static inline const NativeHandle INVALID = nullptr;
#else
    static constexpr NativeHandle INVALID = -1;
#endif

  private:
    NativeHandle native_ = INVALID;
};

// --- files -------------------------------------------------------------------------------

// True when `path`, followed through links, names a regular file: not a folder, named pipe,
// socket or device. Any error (missing, no access, broken link) counts as false.
bool is_regular_file(const std::filesystem::path& path);

// Creates the folder and every missing parent; an existing folder is success.
std::expected<void, std::string> create_directories(const std::filesystem::path& path);

// Opens for appending only, creating the file when missing and never truncating it. Every
// write lands at the current end of the file, whoever else appends.
std::expected<Handle, std::string> open_append(const std::filesystem::path& path);

// Opens for writing, creating the file when missing and emptying it when present.
std::expected<Handle, std::string> open_truncate(const std::filesystem::path& path);

// A second handle to the same open file.
std::expected<Handle, std::string> duplicate(const Handle& handle);

// Writes all of `bytes` with one system call; false when it failed or wrote less.
bool write_once(const Handle& handle, std::string_view bytes);

// The running program's own executable, as the system reports it.
std::expected<std::filesystem::path, std::string> executable_path();

// --- files kept whole ----------------------------------------------------------------------

// The whole content of a small file. nullopt when there is no such file (or no such folder on
// its way); the system's text for any other failure, and a text of our own when the file holds
// more than `max_bytes` (it is then not read at all).
std::expected<std::optional<std::string>, std::string> read_whole_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// Puts `bytes` in place of the file's content so that a reader, or a crash at any moment,
// sees either the old content or the new one, never a part: the bytes go to a temporary file
// beside it, are flushed to disk, and the temporary file is renamed over the old one. On
// failure the old file is left as it was and no temporary file stays behind.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

// --- environment -------------------------------------------------------------------------

// The variable's value; nullopt when unset. Set but not valid Unicode is reported as invalid.
struct EnvValue {
    std::string value;
    bool valid_unicode = true;
};
std::optional<EnvValue> get_env(std::string_view name);

// POSIX only. Sets a variable for this process and for the helper processes its libraries
// start from it (such as a web engine's), unless it is already set, in which case the value
// the program was given stays. Programs started through os::spawn and open_in_browser do not
// inherit a variable set here: they get the environment the program itself was given.
// Called before any other thread exists.
void set_env_for_own_libraries(const char* name, const char* value);

// The variables set above, for the places that start programs.
const std::vector<std::string>& own_library_variables();

// The per-user base folder under which the application keeps its data folder.
// Windows: APPDATA (unset or not Unicode: "."). Elsewhere: APPDATA when set (by the same rule),
// else $XDG_DATA_HOME, else $HOME/.local/share, else ".".
std::filesystem::path user_data_base();

// --- network -----------------------------------------------------------------------------

// One plain blocking TCP connect to an IPv4 address literal; the socket is closed at once.
// True when the connection was accepted.
bool tcp_connect_once(std::string_view ipv4_literal, std::uint16_t port);

// --- desktop -----------------------------------------------------------------------------

// Asks the desktop to open the address with the user's default program for its scheme.
// On failure, the system's own description of what went wrong.
std::expected<void, std::string> open_in_browser(std::string_view url);

// --- threads -----------------------------------------------------------------------------

// Runs `work` on a new thread with the given stack size and waits for it to finish.
// False when the thread could not be created (then `work` did not run).
bool run_on_thread(std::size_t stack_size, const std::function<void()>& work);

}  // namespace os
