// One instance per user and name on Linux: flock on a file and a Unix socket, both in a folder
// of the user's own (0700) named after the instance.
//
// The folder is reached through a descriptor and its /proc/self/fd path: the socket's address
// then stays short whatever the folder's path (an address holds 108 bytes at most), and what
// was checked (owner, mode) is what is used, even if someone renames folders meanwhile.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <os/instance.hpp>
#include <os/os.hpp>

namespace os {
namespace {

constexpr const char* LOCK_FILE = "instancia.lock";
constexpr const char* SOCKET_FILE = "instancia.sock";
constexpr std::string_view REQUEST = "mostrar ";
constexpr std::string_view ANSWER = "ok\n";
constexpr std::size_t MAX_REQUEST = 512;
// How long the holder waits for a request's line once a requester has connected.
constexpr int REQUEST_READ_MS = 1000;

// $XDG_RUNTIME_DIR when it is an absolute folder that belongs to this user, as the XDG rules
// require; the caller's folder otherwise.
std::filesystem::path parent_folder(const std::filesystem::path& fallback) {
    if (auto runtime = get_env("XDG_RUNTIME_DIR");
        runtime && runtime->valid_unicode && runtime->value.starts_with('/')) {
        struct stat info {};
        if (::stat(runtime->value.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            info.st_uid == ::geteuid()) {
            return runtime->value;
        }
    }
    return fallback;
}

// The instance's folder, opened; created (0700) when `create` is set. A folder that belongs to
// someone else is refused; one of ours that others may enter is closed to them.
std::expected<Handle, std::string> open_folder(const std::filesystem::path& folder, bool create) {
    if (create) {
        if (auto made = os::create_directories(folder.parent_path()); !made) {
            return std::unexpected(made.error());
        }
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(last_error_text());
        }
    }
    Handle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(last_error_text());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(last_error_text());
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(folder.string() + " pertenece a otro usuario");
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
        return std::unexpected(last_error_text());
    }
    return fd;
}

std::filesystem::path instance_folder(std::string_view name,
                                      const std::filesystem::path& fallback) {
    return parent_folder(fallback) / std::string(name);
}

bool socket_address(const Handle& folder, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string path =
        "/proc/self/fd/" + std::to_string(folder.get()) + "/" + std::string(SOCKET_FILE);
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads up to the first line feed, waiting at most until `deadline`; nullopt on time-out,
// error, a line too long or a connection closed before the line ended.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char buffer[256];
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return std::nullopt;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        line.append(buffer, static_cast<std::size_t>(got));
        if (line.size() > MAX_REQUEST) {
            return std::nullopt;
        }
    }
    return line.substr(0, line.find('\n'));
}

// A token goes between processes and into the window system: printable ASCII without blanks,
// of a sensible length, or nothing.
std::string clean_token(std::string_view token) {
    if (token.size() > 256) {
        return {};
    }
    for (const char c : token) {
        if (c <= ' ' || c > '~') {
            return {};
        }
    }
    return std::string(token);
}

}  // namespace

struct InstanceLock::State {
    Handle folder;
    Handle lock;
};

InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::expected<InstanceLock, LockRefused> try_lock_instance(
    std::string_view name, const std::filesystem::path& fallback_folder) {
    auto folder = open_folder(instance_folder(name, fallback_folder), true);
    if (!folder) {
        return std::unexpected(LockRefused{false, folder.error()});
    }
    // Close-on-exec, so no child (the server) keeps the lock after this process is gone.
    Handle lock(
        ::openat(folder->get(), LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
        return std::unexpected(LockRefused{false, last_error_text()});
    }
    int locked;
    do {
        locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            return std::unexpected(LockRefused{true, {}});
        }
        return std::unexpected(LockRefused{false, last_error_text()});
    }
    auto state = std::make_unique<InstanceLock::State>();
    state->folder = std::move(*folder);
    state->lock = std::move(lock);
    return InstanceLock(std::move(state));
}

struct ShowRequestListener::State {
    Handle folder;
    Handle socket;
    Handle wake_read;
    Handle wake_write;
    ShowRequestHandler handler;
    std::thread thread;

    void serve() {
        pollfd watched[2] = {{socket.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
        for (;;) {
            watched[0].revents = watched[1].revents = 0;
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (watched[1].revents != 0) {
                return;
            }
            if (watched[0].revents == 0) {
                continue;
            }
            Handle connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) {
                answer(connection);
            }
        }
    }

    void answer(const Handle& connection) {
        const auto line =
            read_line(connection.get(), std::chrono::steady_clock::now() +
                                            std::chrono::milliseconds(REQUEST_READ_MS));
        if (!line || !line->starts_with(REQUEST)) {
            return;
        }
        handler(clean_token(std::string_view(*line).substr(REQUEST.size())));
        (void)send_all(connection.get(), ANSWER);
    }
};

ShowRequestListener::ShowRequestListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
ShowRequestListener::ShowRequestListener(ShowRequestListener&&) noexcept = default;
ShowRequestListener& ShowRequestListener::operator=(ShowRequestListener&&) noexcept = default;
ShowRequestListener::~ShowRequestListener() {
    if (state_ && state_->thread.joinable()) {
        (void)write_once(state_->wake_write, "x");
        state_->thread.join();
        // Still under the lock: no later holder's socket can be the one removed.
        ::unlinkat(state_->folder.get(), SOCKET_FILE, 0);
    }
}

std::expected<ShowRequestListener, std::string> listen_for_show_requests(
    const InstanceLock& lock, ShowRequestHandler on_request) {
    auto state = std::make_unique<ShowRequestListener::State>();
    state->handler = std::move(on_request);
    state->folder = Handle(::fcntl(lock.state().folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!state->folder) {
        return std::unexpected(last_error_text());
    }
    sockaddr_un address;
    if (!socket_address(state->folder, address)) {
        return std::unexpected(std::string("la dirección del canal es demasiado larga"));
    }
    state->socket = Handle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->socket) {
        return std::unexpected(last_error_text());
    }
    // A socket left by a holder that ended without tidying up; only the lock's holder gets here.
    ::unlinkat(state->folder.get(), SOCKET_FILE, 0);
    if (::bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
            0 ||
        ::listen(state->socket.get(), 8) != 0) {
        return std::unexpected(last_error_text());
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        return std::unexpected(last_error_text());
    }
    state->wake_read = Handle(wake[0]);
    state->wake_write = Handle(wake[1]);
    try {
        state->thread = std::thread([raw = state.get()] { raw->serve(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return ShowRequestListener(std::move(state));
}

bool ask_instance_to_show(std::string_view name, const std::filesystem::path& fallback_folder,
                          std::string_view activation_token, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string request = std::string(REQUEST) + clean_token(activation_token) + "\n";
    const auto folder_path = instance_folder(name, fallback_folder);
    // The holder may have taken its lock a moment ago and not be listening yet, or be ending
    // and gone the next moment: so until the deadline, one more try every 20 ms.
    for (;;) {
        if (auto folder = open_folder(folder_path, false)) {
            sockaddr_un address;
            // Not blocking: a holder that has stopped taking connections fills its queue, and a
            // blocking connect would then wait past the deadline.
            Handle connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (connection && socket_address(*folder, address) &&
                ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address),
                          sizeof(address)) == 0 &&
                send_all(connection.get(), request)) {
                if (auto answer = read_line(connection.get(), deadline);
                    answer && *answer + "\n" == ANSWER) {
                    return true;
                }
            }
        }
        if (std::chrono::steady_clock::now() + std::chrono::milliseconds(20) >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::filesystem::path long_form(const std::filesystem::path& path) {
    return path;
}

std::string activation_token() {
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
        if (auto value = get_env(name); value && !value->value.empty()) {
            return clean_token(value->value);
        }
    }
    return {};
}

}  // namespace os
