// One instance per user and installation: the rule that names the lock, and the lock and its
// channel between starts made in this process (a lock taken through a descriptor of its own
// conflicts as another process's would), with the headless shell in the window's place.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <os/os.hpp>

#include <shell/headless.hpp>

#include "data-dir.hpp"
#include "instance.hpp"
#include "startup.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using testing::log_messages;
using testing::ScopedEnv;
using testing::TempDir;

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Expected values worked out separately (FNV-1a 32 over the code units, a-z taken as A-Z).
TEST(InstanceName, OneHashPerFolderWhateverItsAsciiCaseOrTrailingSeparators) {
    struct Utf16Case {
        std::u16string_view path;
        std::uint32_t hash;
    };
    for (const auto& c : {
             Utf16Case{u"C:\\Users\\cajero\\AppData\\Local\\Programs\\Quillora Local", 0x98CC71DD},
             Utf16Case{u"c:\\users\\CAJERO\\appdata\\local\\programs\\quillora local\\",
                       0x98CC71DD},
             Utf16Case{u"C:\\Cajón Principal\\收银台", 0x3E05498D},
         }) {
        EXPECT_EQ(installation_hash(c.path), c.hash) << std::string(c.path.begin(), c.path.end());
    }
    struct ByteCase {
        std::string_view path;
        std::uint32_t hash;
    };
    for (const auto& c : {
             ByteCase{"/opt/quillora-local", 0xDD2A46D1},
             ByteCase{"/opt/Quillora-Local//", 0xDD2A46D1},
             ByteCase{"/home/cajón", 0x968CAFEC},
         }) {
        EXPECT_EQ(installation_hash(c.path), c.hash) << c.path;
    }
    EXPECT_EQ(instance_name("/opt/quillora-local"), "Quillora-Local-DD2A46D1");
    EXPECT_NE(instance_name("/opt/quillora-local"), instance_name("/opt/quillora-local-2"));
}

class Instance : public ::testing::Test {
  protected:
    void SetUp() override { shell::headless::reset(); }
    void TearDown() override { shell::headless::reset(); }

    std::vector<std::string> log() const {
        return log_messages(base.path() / "Quillora Local" / "servidor-local.log");
    }
    std::filesystem::path instance_folder() const {
        return runtime.path() / instance_name(installation);
    }
    static shell::App headless_app() {
        auto app = shell::Builder().build(shell::AppConfiguration{});
        EXPECT_TRUE(app.has_value());
        return std::move(*app);
    }

    TempDir base;
    TempDir runtime;
    ScopedEnv appdata{"APPDATA", base.path().string()};
    ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", runtime.path().string()};
    ScopedEnv startup_id{"DESKTOP_STARTUP_ID", std::nullopt};
    ScopedEnv activation{"XDG_ACTIVATION_TOKEN", std::nullopt};
    std::filesystem::path installation = "/opt/quillora-local";
};

TEST_F(Instance, ASecondStartHasTheFirstShowItsWindowAndEndsWithZero) {
    InstanceClaim first = claim_instance(installation);
    ASSERT_TRUE(first.lock.has_value());
    EXPECT_FALSE(first.exit_status.has_value());
    shell::App app = headless_app();
    auto listener = answer_later_starts(first, app);
    ASSERT_TRUE(listener.has_value()) << ::testing::PrintToString(log());

    ScopedEnv token("DESKTOP_STARTUP_ID", "escritorio-1234_TIME5678");
    InstanceClaim second = claim_instance(installation);
    EXPECT_FALSE(second.lock.has_value());
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(shell::headless::front_requests(),
              (std::vector<std::string>{"escritorio-1234_TIME5678"}));
    EXPECT_EQ(log(), (std::vector<std::string>{"Quillora Local ya está abierto; se muestra su "
                                               "ventana."}));

    // The lock and the channel live in a folder of the user's alone, in the runtime folder.
    struct stat folder {};
    ASSERT_EQ(::stat(instance_folder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(instance_folder() / "instancia.lock"));
    EXPECT_TRUE(std::filesystem::is_socket(instance_folder() / "instancia.sock"));

    // A token that is no startup id (blanks, control characters) is not passed on.
    ScopedEnv odd("DESKTOP_STARTUP_ID", "dos palabras\n");
    EXPECT_EQ(claim_instance(installation).exit_status, 0);
    EXPECT_EQ(shell::headless::front_requests().back(), "");
}

TEST_F(Instance, AReopenTakesTheLockOnceTheRunBeforeLetsGoAndOtherwiseStartsAsUsual) {
    shell::App app = headless_app();
    {
        // Let go while the new start waits: it takes the lock, asks nobody and logs nothing.
        std::optional<InstanceClaim> before = claim_instance(installation);
        ASSERT_TRUE(before->lock.has_value());
        std::thread ending([&before] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            before.reset();
        });
        InstanceClaim reopened = claim_instance(installation, std::chrono::seconds(10));
        ending.join();
        EXPECT_TRUE(reopened.lock.has_value());
        EXPECT_FALSE(reopened.exit_status.has_value());
        EXPECT_TRUE(shell::headless::front_requests().empty());
        EXPECT_TRUE(log().empty());
    }
    // A holder that does not let go within the wait is asked to show its window, as a start
    // without the wait asks it.
    InstanceClaim holder = claim_instance(installation);
    ASSERT_TRUE(holder.lock.has_value());
    auto listener = answer_later_starts(holder, app);
    ASSERT_TRUE(listener.has_value());
    InstanceClaim late = claim_instance(installation, std::chrono::milliseconds(200));
    EXPECT_FALSE(late.lock.has_value());
    EXPECT_EQ(late.exit_status, 0);
    EXPECT_EQ(shell::headless::front_requests().size(), 1u);
}

TEST_F(Instance, AHolderThatDoesNotAnswerEndsTheSecondStartWithOne) {
    struct Case {
        const char* what;
        bool takes_connections;  // a socket that never accepts, as a stopped holder's
    };
    for (const Case& c : {Case{"lock only", false}, Case{"connections never answered", true}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(base.path() / "Quillora Local" / "servidor-local.log");
        InstanceClaim first = claim_instance(installation);
        ASSERT_TRUE(first.lock.has_value());
        os::Handle stopped;
        if (c.takes_connections) {
            stopped = os::Handle(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = (instance_folder() / "instancia.sock").string();
            ASSERT_LT(path.size(), sizeof(address.sun_path));
            std::copy(path.begin(), path.end(), address.sun_path);
            ASSERT_EQ(::bind(stopped.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                      0);
            ASSERT_EQ(::listen(stopped.get(), 1), 0);
        }

        ::testing::internal::CaptureStderr();
        InstanceClaim second = claim_instance(installation);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(second.lock.has_value());
        EXPECT_EQ(second.exit_status, 1);
        EXPECT_EQ(err, "Quillora Local ya está abierto pero no responde; no se abre otra vez.\n");
        EXPECT_EQ(log(), (std::vector<std::string>{
                             "Quillora Local ya está abierto pero no responde; no se abre otra "
                             "vez."}));
        EXPECT_TRUE(shell::headless::front_requests().empty());
        std::filesystem::remove(instance_folder() / "instancia.sock");
    }
}

TEST_F(Instance, TheLockGoesWithItsHolderAndAnotherInstallationHasItsOwn) {
    {
        InstanceClaim first = claim_instance(installation);
        ASSERT_TRUE(first.lock.has_value());
        shell::App app = headless_app();
        auto listener = answer_later_starts(first, app);
        // Another installation of the same user is another instance.
        InstanceClaim other = claim_instance("/srv/otra-caja");
        EXPECT_TRUE(other.lock.has_value());
        EXPECT_FALSE(other.exit_status.has_value());
    }
    // The files stay behind, as after a holder that was killed; they stop nobody.
    EXPECT_TRUE(std::filesystem::exists(instance_folder() / "instancia.lock"));
    std::filesystem::create_directories(instance_folder());
    os::Handle stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (instance_folder() / "instancia.sock").string();
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    stale.reset();  // a socket file nobody listens on

    InstanceClaim next = claim_instance(installation);
    ASSERT_TRUE(next.lock.has_value());
    shell::App app = headless_app();
    auto listener = answer_later_starts(next, app);
    ASSERT_TRUE(listener.has_value());
    EXPECT_EQ(claim_instance(installation).exit_status, 0);
    EXPECT_EQ(shell::headless::front_requests().size(), 1u);
    EXPECT_EQ(log(),
              (std::vector<std::string>{"Quillora Local ya está abierto; se muestra su ventana."}));
}

TEST_F(Instance, WithoutAUsableRuntimeFolderTheUsersBaseFolderHoldsTheLock) {
    for (const char* runtime_value : {"relativo", "/no/existe"}) {
        SCOPED_TRACE(runtime_value);
        ScopedEnv odd_runtime("XDG_RUNTIME_DIR", std::string(runtime_value));
        InstanceClaim first = claim_instance(installation);
        ASSERT_TRUE(first.lock.has_value());
        EXPECT_TRUE(
            std::filesystem::exists(base.path() / instance_name(installation) / "instancia.lock"));
        EXPECT_EQ(claim_instance(installation).exit_status, 1);
    }
}

TEST_F(Instance, ALockThatCannotBeCheckedIsLoggedAndTheStartGoesOn) {
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    // The data folder's place is taken by a file, so no folder can be made there.
    const auto blocked = base.path() / "bloqueado";
    write_file(blocked, "");
    ScopedEnv appdata_file("APPDATA", blocked.string());

    InstanceClaim claim = claim_instance(installation);
    EXPECT_FALSE(claim.lock.has_value());
    EXPECT_FALSE(claim.exit_status.has_value());
    shell::App app = headless_app();
    EXPECT_FALSE(answer_later_starts(claim, app).has_value());
}

// A folder of the lock's name that another user owns (made there before us) is neither used
// nor opened up: the start goes on without a lock, as when it cannot be checked. Only root can
// give a folder to another user, so only root can run this.
TEST_F(Instance, AFolderOfAnotherUserIsNeitherUsedNorChanged) {
    constexpr uid_t OTHER = 65534;
    std::filesystem::create_directories(instance_folder());
    ASSERT_EQ(::chmod(instance_folder().c_str(), 0755), 0);
    // (Root in a user namespace that maps no other user cannot either.)
    if (::geteuid() != 0 || ::chown(instance_folder().c_str(), OTHER, OTHER) != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }

    InstanceClaim claim = claim_instance(installation);
    // Slip caught: the owner check skipped, so the lock is taken inside the other user's folder.
    EXPECT_FALSE(claim.lock.has_value());
    EXPECT_FALSE(claim.exit_status.has_value());
    EXPECT_TRUE(std::filesystem::is_empty(instance_folder()));
    struct stat folder {};
    ASSERT_EQ(::stat(instance_folder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, OTHER);
    EXPECT_EQ(folder.st_mode & 0777, 0755u);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ERROR: no se pudo comprobar si Quillora Local ya está abierto: " +
                         instance_folder().string() + " pertenece a otro usuario"}));
}

// The program's own entry: a start while another runs starts no server, touches no file of
// the running one and asks for no window; the running one holds its lock until it has ended.
TEST_F(Instance, EntryWhileAnotherStartRunsDoesNothingButAsk) {
    const auto node_log = base.path() / "Quillora Local" / "servidor-node.log";
    write_file(node_log, "registro del turno\n");
    {
        InstanceClaim running = claim_instance(installation_folder());
        ASSERT_TRUE(running.lock.has_value());
        shell::App app = headless_app();
        auto listener = answer_later_starts(running, app);

        EXPECT_EQ(entry(), 0);
        EXPECT_TRUE(shell::headless::window_requests().empty());
        EXPECT_EQ(
            log(),
            (std::vector<std::string>{"Quillora Local ya está abierto; se muestra su ventana."}));
        EXPECT_EQ(testing::read_file(node_log), "registro del turno\n");
    }

    // Now this start is the first. A start made while it runs (from inside its loop) reaches
    // it; once it has returned, the next start takes the lock.
    testing::Listener server(8788);
    ASSERT_TRUE(server.ok());
    TempDir resources;
    shell::headless::settings().resource_dir = resources.path();
    std::optional<int> inner;
    shell::headless::settings().loop = [&](shell::App&) {
        inner = claim_instance(installation_folder()).exit_status;
    };
    const std::size_t before = shell::headless::front_requests().size();
    EXPECT_EQ(entry(), 0);
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(shell::headless::front_requests().size(), before + 1);
    EXPECT_TRUE(claim_instance(installation_folder()).lock.has_value());
}

}  // namespace
}  // namespace quillora
