#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server.hpp"
#include "test-support.hpp"

namespace {

namespace fs = std::filesystem;
using quillora::find_app_dir;
using test_support::TempDir;
using test_support::write_file;

class FindAppDir : public ::testing::Test {
  protected:
    fs::path script(const fs::path& app) { return app / "local-server" / "index.js"; }
    void install(const fs::path& app) { write_file(script(app), "// server\n"); }

    TempDir dir;
    const fs::path r = dir.path() / "R";
};

TEST_F(FindAppDir, FirstCandidateInTheFixedOrderWins) {
    const fs::path candidates[] = {r / "resources" / "app", r / "resources" / "resources" / "app",
                                   r / "bin" / "app", r / "app"};
    // Installed from the last candidate backwards, each new one must take over.
    for (int i = 3; i >= 0; --i) {
        install(candidates[i]);
        EXPECT_EQ(find_app_dir(r), candidates[i]) << i;
    }
}

TEST_F(FindAppDir, OnlyARegularFileFollowedThroughLinksCountsAsTheScript) {
    // A folder named index.js is skipped.
    fs::create_directories(script(r / "resources" / "app"));
    // A broken link is skipped.
    fs::create_directories(script(r / "resources" / "resources" / "app").parent_path());
    fs::create_symlink(dir.path() / "nowhere.js", script(r / "resources" / "resources" / "app"));
    // A link to a real script counts.
    write_file(dir.path() / "real.js", "// server\n");
    fs::create_directories(script(r / "bin" / "app").parent_path());
    fs::create_symlink(dir.path() / "real.js", script(r / "bin" / "app"));
    install(r / "app");

    EXPECT_EQ(find_app_dir(r), r / "bin" / "app");
    fs::remove(script(r / "bin" / "app"));
    EXPECT_EQ(find_app_dir(r), r / "app");
}

// The file-access overrides of the calling thread (root's, or a user namespace's) left out of
// its effective set for its lifetime, so that permission bits bind whoever runs the test.
class WithoutFileAccessOverrides {
  public:
    WithoutFileAccessOverrides() {
        ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            lowered[cap / 32].effective &= ~(1u << (cap % 32));
        }
        ok_ = ok_ && ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFileAccessOverrides() {
        if (ok_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
    }
    bool ok() const { return ok_; }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

// Fault caught: a candidate that cannot be looked at (EACCES, ELOOP) ending the search, with
// an error or an exception, instead of counting as absent. Both hold for root as well.
TEST_F(FindAppDir, UnreadableCandidateCountsAsAbsent) {
    install(r / "app");
    {
        SCOPED_TRACE("a folder without permissions");
        install(r / "resources" / "app");
        fs::permissions(r / "resources", fs::perms::none);
        std::optional<fs::path> found;
        {
            WithoutFileAccessOverrides plain;
            ASSERT_TRUE(plain.ok());
            struct stat info {};
            ASSERT_NE(::stat((r / "resources" / "app").c_str(), &info), 0);
            found = find_app_dir(r);
        }
        fs::permissions(r / "resources", fs::perms::owner_all);
        EXPECT_EQ(found, r / "app");
        fs::remove_all(r / "resources");
    }
    {
        SCOPED_TRACE("a link loop");
        fs::create_symlink("resources", r / "resources");
        EXPECT_EQ(find_app_dir(r), r / "app");
    }
}

TEST_F(FindAppDir, MissingResourceFolderGivesAbsent) {
    EXPECT_EQ(find_app_dir(r), std::nullopt);
    fs::create_directories(r / "resources" / "app" / "local-server");
    EXPECT_EQ(find_app_dir(r), std::nullopt);
}

TEST_F(FindAppDir, ARuntimeIsNotRequiredToFindTheFolder) {
    install(r / "app");
    ASSERT_FALSE(fs::exists(r / "node"));
    EXPECT_EQ(find_app_dir(r), r / "app");
}

TEST_F(FindAppDir, EmptyResourceFolderSearchesTheWorkingFolder) {
    install(dir.path() / "bin" / "app");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const auto found = find_app_dir("");
    fs::current_path(previous);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->native(), "bin/app");
}

}  // namespace
