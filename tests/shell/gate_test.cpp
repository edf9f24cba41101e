// The navigation gate's listening end on a real socket and a real GLib main loop, with real
// peers: this process, and children that become another user where the system lets them.

#include <glib.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../launcher/test_support.hpp"
#include "gtk/gate_message.hpp"
#include "gtk/gate_server.hpp"

namespace shell::gtk::gate {
namespace {

using quillora::testing::ScopedEnv;
using quillora::testing::TempDir;

// Turns the main loop until `done` holds or `ms` have gone; the final value of `done`.
bool pump_until(const std::function<bool()>& done, int ms = 5000) {
    const gint64 end = g_get_monotonic_time() + ms * 1000LL;
    for (;;) {
        if (done()) {
            return true;
        }
        if (g_get_monotonic_time() >= end) {
            return false;
        }
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
}

void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

int threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

int connect_to(const std::string& path) {
    sockaddr_un address{};
    int folder_fd = -1;
    if (!socket_address(path, address, folder_fd)) {
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (folder_fd >= 0) {
        ::close(folder_fd);
    }
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `text`, turning the main loop while the socket is full (the gate reads there).
void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            g_main_context_iteration(nullptr, FALSE);
        } else {
            FAIL() << "send: " << std::strerror(errno);
        }
    }
}

// What the gate did with a connection: an answer byte, closed, or nothing yet.
enum class Seen { Nothing, Allowed, Refused, Closed, Other };

Seen peek(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        return Seen::Closed;
    }
    if (n < 0) {
        return Seen::Nothing;
    }
    return byte == 1 ? Seen::Allowed : byte == 0 ? Seen::Refused : Seen::Other;
}

Seen wait_for(int fd, int ms = 5000) {
    Seen seen = Seen::Nothing;
    pump_until([&] { return (seen = peek(fd)) != Seen::Nothing; }, ms);
    return seen;
}

std::int64_t in_ten_seconds() {
    return g_get_monotonic_time() + 10'000'000;
}

class Gate : public ::testing::Test {
  protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0700);
        auto started =
            start_gate_server(dir.path(), [this](std::uint64_t page, std::string_view a) {
                asked.push_back(std::to_string(page) + " " + std::string(a));
                return page == 7
                           ? std::optional<bool>(a.find("127.0.0.1") != std::string_view::npos)
                           : std::nullopt;
            });
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }
    void TearDown() override {
        for (int fd : fds) {
            ::close(fd);
        }
    }

    int open_peer() {
        const int fd = connect_to(server->path());
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    int authenticated_peer() {
        const int fd = open_peer();
        send_text(fd, server->token());
        return fd;
    }

    TempDir dir;
    std::unique_ptr<GateServer> server;
    std::vector<std::string> asked;
    std::vector<int> fds;
};

TEST_F(Gate, TheSocketIsAFileInThePrivateFolderAndGoesWithTheGate) {
    struct stat info {};
    ASSERT_EQ(::lstat(server->path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(std::filesystem::path(server->path()).parent_path(), dir.path());
    EXPECT_EQ(server->token().size(), 64u);
    const std::string path = server->path();
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Gate, APeerWithTheTokenIsAnsweredForKnownPagesOnly) {
    const int fd = authenticated_peer();
    struct Case {
        std::uint64_t page;
        const char* address;
        Seen answer;
    };
    const Case cases[] = {
        {7, "http://127.0.0.1:8788/mesas", Seen::Allowed},
        {7, "http://127.0.0.2/", Seen::Refused},
        {8, "http://127.0.0.1:8788/", Seen::Refused},  // no window has that page
        {0, "http://127.0.0.1:8788/", Seen::Refused},
    };
    for (const auto& c : cases) {
        send_text(fd, encode_decide(c.page, in_ten_seconds(), c.address));
        EXPECT_EQ(wait_for(fd), c.answer) << c.page << " " << c.address;
    }
    EXPECT_EQ(asked,
              (std::vector<std::string>{"7 http://127.0.0.1:8788/mesas", "7 http://127.0.0.2/",
                                        "8 http://127.0.0.1:8788/", "0 http://127.0.0.1:8788/"}));
}

TEST_F(Gate, WrongTokenOrNoneInTimeClosesTheConnectionUnasked) {
    const int wrong = open_peer();
    std::string token = server->token();
    token[10] = token[10] == 'a' ? 'b' : 'a';
    send_text(wrong, token + encode_decide(7, in_ten_seconds(), "http://127.0.0.1/"));
    EXPECT_EQ(wait_for(wrong), Seen::Closed);

    const int shorter = open_peer();
    send_text(shorter, server->token().substr(0, 63));
    const int silent = open_peer();
    // Closed once the time for the token is over, not before.
    pump_for(GATE_AUTH_TIMEOUT_MS / 2);
    EXPECT_EQ(peek(shorter), Seen::Nothing);
    EXPECT_EQ(peek(silent), Seen::Nothing);
    EXPECT_EQ(wait_for(shorter, GATE_AUTH_TIMEOUT_MS), Seen::Closed);
    EXPECT_EQ(wait_for(silent, 1000), Seen::Closed);
    EXPECT_EQ(server->connection_count(), 0u);
    EXPECT_TRUE(asked.empty());
}

TEST_F(Gate, BadQuestionsCloseTheConnectionUnasked) {
    std::string nul_inside = encode_decide(7, in_ten_seconds(), "http://127.0.0.1/x");
    nul_inside[nul_inside.size() - 2] = '\0';
    std::string too_long(4, '\0');
    const std::uint64_t length = GATE_MAX_BODY + 1;
    for (int i = 0; i < 4; ++i) {
        too_long[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    const std::string cases[] = {
        nul_inside,
        too_long,                                         // announced too long: not read
        std::string("\x08\x00\x00\x00", 4) + "12345678",  // shorter than page and deadline
        std::string("\x10\x00\x00\x00", 4) + std::string(16, '\x07'),  // no address
    };
    for (const auto& bytes : cases) {
        const int fd = authenticated_peer();
        send_text(fd, bytes);
        EXPECT_EQ(wait_for(fd), Seen::Closed);
    }
    // One at the limit is read and answered.
    const int fd = authenticated_peer();
    send_text(fd, encode_decide(7, in_ten_seconds(),
                                "http://127.0.0.1/" + std::string(GATE_MAX_ADDRESS - 17, 'a')));
    EXPECT_EQ(wait_for(fd, 10000), Seen::Allowed);
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(Gate, AnAskerThatGaveUpGetsNothingHandedOver) {
    // Past its deadline: refused without asking the window.
    const int late = authenticated_peer();
    send_text(late, encode_decide(7, g_get_monotonic_time() - 1, "http://127.0.0.2/"));
    EXPECT_EQ(wait_for(late), Seen::Refused);
    // Gone before the UI thread came to its question.
    const int gone = open_peer();
    send_text(gone, server->token() + encode_decide(7, in_ten_seconds(), "http://127.0.0.2/"));
    ::shutdown(gone, SHUT_RDWR);
    pump_for(300);
    EXPECT_EQ(server->connection_count(), 1u);  // the late one's connection stays
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(server->decided(), 0u);
}

TEST_F(Gate, AFloodOfIdleConnectionsStartsNoThreadAndIsCapped) {
    const int before = threads();
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(server->path());
        if (fd >= 0) {
            flood.push_back(fd);
        }
        g_main_context_iteration(nullptr, FALSE);
    }
    pump_for(300);
    EXPECT_EQ(threads(), before);
    EXPECT_LE(server->connection_count(), GATE_MAX_PENDING);
    // A peer with the token still gets through once the idle ones have been dropped.
    pump_until([&] { return server->connection_count() == 0; }, GATE_AUTH_TIMEOUT_MS + 1000);
    EXPECT_EQ(server->connection_count(), 0u);
    const int fd = authenticated_peer();
    send_text(fd, encode_decide(7, in_ten_seconds(), "http://127.0.0.1/"));
    EXPECT_EQ(wait_for(fd), Seen::Allowed);
    EXPECT_EQ(threads(), before);
    for (int f : flood) {
        ::close(f);
    }
}

// What a child that became user 65534 got: 0 connected and was answered or kept open, 1 could
// not connect, 2 connected and was closed, 3 could not change user.
int as_another_user(const std::string& path, const std::string& token) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        const int fd = connect_to(path);
        if (fd < 0) {
            ::_exit(1);
        }
        const std::string question =
            token + encode_decide(7, in_ten_seconds(), "http://127.0.0.1/");
        ::send(fd, question.data(), question.size(), MSG_NOSIGNAL);
        char byte = 0;
        ::_exit(::recv(fd, &byte, 1, 0) == 1 ? 0 : 2);
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Gate, AnotherUserCannotReachTheSocketAndIsClosedWhereItCould) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    const int private_result = as_another_user(server->path(), server->token());
    if (private_result == 3) {
        GTEST_SKIP() << "this system does not let the test change user (a user namespace?)";
    }
    EXPECT_EQ(private_result, 1);  // the folder keeps it out
    // Even with the folder and the socket open to all, the gate closes that peer, token or not.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(server->path().c_str(), 0777);
    EXPECT_EQ(as_another_user(server->path(), server->token()), 2);
    EXPECT_TRUE(asked.empty());
}

TEST(GateFolder, TheSessionsRuntimeFolderWhenPrivateElseOurOwnMadePrivate) {
    TempDir base;
    const auto runtime = base.path() / "run";
    const auto ours = base.path() / "appdata" / "Quillora Local" / "puerta-navegacion";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    {
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
        EXPECT_EQ(private_folder(ours), runtime);
        EXPECT_FALSE(std::filesystem::exists(ours));
    }
    ::chmod(runtime.c_str(), 0755);
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(runtime.string()), std::optional<std::string>(),
          std::optional<std::string>("relativa")}) {
        ScopedEnv env("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(private_folder(ours), ours);
        struct stat info {};
        ASSERT_EQ(::lstat(ours.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ::chmod(ours.c_str(), 0755);  // made private again next time
    }
    // A link in our folder's place is not followed.
    std::filesystem::remove(ours);
    std::filesystem::create_directory_symlink(runtime, ours);
    ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_FALSE(private_folder(ours));
}

TEST(GateAddress, AFolderTooDeepForASocketNameIsReachedThroughItsDescriptor) {
    TempDir base;
    auto deep = base.path();
    for (int i = 0; i < 6; ++i) {
        deep /= std::string(30, 'a' + i);
    }
    std::filesystem::create_directories(deep);
    ::chmod(deep.c_str(), 0700);
    auto server = start_gate_server(deep, [](std::uint64_t, std::string_view) { return true; });
    ASSERT_TRUE(server) << server.error();
    ASSERT_GT((*server)->path().size(), sizeof(sockaddr_un::sun_path));
    const int fd = connect_to((*server)->path());
    ASSERT_GE(fd, 0);
    send_text(fd, (*server)->token() + encode_decide(1, in_ten_seconds(), "http://127.0.0.1/"));
    EXPECT_EQ(wait_for(fd), Seen::Allowed);
    ::close(fd);
}

}  // namespace
}  // namespace shell::gtk::gate
