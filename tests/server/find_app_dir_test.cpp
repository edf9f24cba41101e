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

TEST_F(FindAppDir, UnreadableCandidateCountsAsAbsent) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    install(r / "resources" / "app");
    install(r / "app");
    fs::permissions(r / "resources", fs::perms::none);
    const auto found = find_app_dir(r);
    fs::permissions(r / "resources", fs::perms::owner_all);
    EXPECT_EQ(found, r / "app");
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
