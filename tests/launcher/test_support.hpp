#pragma once
// Small helpers shared by the launcher's tests: a scratch folder, an environment variable set
// for one test, the launcher log's lines, and a listener or a held port on loopback.

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::testing {

class TempDir {
  public:
    TempDir() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("quillora-test-" + std::to_string(random()) + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // Restore write access first, in case a test made something read-only.
        for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable until the end of the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }

  private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The messages of the launcher log, time stamps removed.
inline std::vector<std::string> log_messages(const std::filesystem::path& log) {
    std::vector<std::string> messages;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        const auto close = line.find("] ");
        messages.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return messages;
}

// A TCP socket on a loopback address literal (127.0.0.1 unless told otherwise; IPv6 only when
// the literal is one) and a port, 0 for one the kernel picks. Listening, the kernel completes
// connections without accept(). Bound only, it holds the port, and every connection to it is
// refused: nothing else can listen there meanwhile.
class Listener {
  public:
    enum class Mode { Listening, BoundOnly };

    explicit Listener(std::uint16_t port, const std::string& address = "127.0.0.1",
                      Mode mode = Mode::Listening) {
        int yes = 1;
        if (address.find(':') != std::string::npos) {
            fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
            if (mode == Mode::Listening) {
                ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            }
            sockaddr_in6 where{};
            where.sin6_family = AF_INET6;
            where.sin6_port = htons(port);
            ok_ = ::inet_pton(AF_INET6, address.c_str(), &where.sin6_addr) == 1 &&
                  ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        } else {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A port only held must not be shared: SO_REUSEADDR would let another socket bind
            // it as well.
            if (mode == Mode::Listening) {
                ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            }
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(port);
            ok_ = ::inet_pton(AF_INET, address.c_str(), &where.sin_addr) == 1 &&
                  ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        }
        if (mode == Mode::Listening) {
            start_listening();
        }
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // A socket only bound starts accepting connections on the port it held.
    void start_listening() { ok_ = ok_ && ::listen(fd_, 16) == 0; }
    bool ok() const { return ok_; }
    // The port bound, the kernel's choice when 0 was asked for.
    std::uint16_t port() const {
        sockaddr_storage where{};
        socklen_t size = sizeof where;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
            return 0;
        }
        return ntohs(where.ss_family == AF_INET6
                         ? reinterpret_cast<const sockaddr_in6&>(where).sin6_port
                         : reinterpret_cast<const sockaddr_in&>(where).sin_port);
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// Leaves the file-access overrides (root's, or a user namespace's) out of the calling thread's
// effective set, so that permission bits bind it; for a process about to end, as they stay out.
inline bool drop_file_access_overrides() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Our own child processes, still running or not yet reaped, whose command line contains
// `needle`.
inline std::vector<pid_t> children_running(std::string_view needle) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // The parent is the second field after the command name, which may hold blanks or ')'.
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        std::istringstream fields(close == std::string::npos ? "" : stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (!(fields >> state >> parent) || parent != ::getpid()) {
            continue;
        }
        std::string command = read_file(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(needle) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

}  // namespace quillora::testing
