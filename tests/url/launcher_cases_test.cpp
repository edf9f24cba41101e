// The addresses the launcher's navigation decisions depend on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url/url.hpp"

namespace {

struct LauncherCase {
    const char* name;
    const char* input;
    const char* href;
    std::optional<const char*> host;
    std::optional<int> port;
};

class LauncherCases : public ::testing::TestWithParam<LauncherCase> {};

TEST_P(LauncherCases, SchemeHostPortAndSerialization) {
    const LauncherCase& c = GetParam();
    const auto u = url::parse(c.input);
    ASSERT_TRUE(u.has_value()) << c.input << ": " << u.error().message;
    EXPECT_EQ(u->href(), c.href);
    if (c.host) {
        ASSERT_TRUE(u->host().has_value());
        EXPECT_EQ(*u->host(), *c.host);
    } else {
        EXPECT_FALSE(u->host().has_value()) << *u->host();
    }
    if (c.port) {
        ASSERT_TRUE(u->port().has_value());
        EXPECT_EQ(*u->port(), *c.port);
    } else {
        EXPECT_FALSE(u->port().has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Url, LauncherCases,
    ::testing::Values(
        LauncherCase{"UpperCaseHost", "http://LOCALHOST/", "http://localhost/", "localhost",
                     std::nullopt},
        LauncherCase{"ShortIpv4", "http://127.1/", "http://127.0.0.1/", "127.0.0.1", std::nullopt},
        LauncherCase{"HexIpv4", "http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", std::nullopt},
        LauncherCase{"Ipv6Loopback", "http://[::1]:8788/", "http://[::1]:8788/", "[::1]", 8788},
        LauncherCase{"BareIpv4Https", "https://127.0.0.2", "https://127.0.0.2/", "127.0.0.2",
                     std::nullopt},
        LauncherCase{"ContentAddress", "http://127.0.0.1:8788", "http://127.0.0.1:8788/",
                     "127.0.0.1", 8788},
        LauncherCase{"UserBeforeLocalhost", "http://user@localhost:8788/app",
                     "http://user@localhost:8788/app", "localhost", 8788},
        LauncherCase{"DomainAsUserName", "http://evil.example@localhost/",
                     "http://evil.example@localhost/", "localhost", std::nullopt},
        LauncherCase{"PortLikeUserName", "http://127.0.0.1:8788@127.0.0.2/",
                     "http://127.0.0.1:8788@127.0.0.2/", "127.0.0.2", std::nullopt},
        LauncherCase{"DefaultPortDropped", "http://localhost:80/", "http://localhost/", "localhost",
                     std::nullopt},
        LauncherCase{"NoHost", "mailto:someone@example.com", "mailto:someone@example.com",
                     std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<LauncherCase>& info) { return info.param.name; });

// The content address is built by appending the port to a fixed prefix.
TEST(LauncherAddress, PortAppendedToPrefixGetsRootPath) {
    const std::string text = std::string("http://127.0.0.1:") + std::to_string(8788);
    const auto u = url::parse(text);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(u->href(), "http://127.0.0.1:8788/");
    EXPECT_EQ(u->scheme(), "http");
    EXPECT_EQ(u->host(), "127.0.0.1");
    EXPECT_EQ(u->port(), 8788);
    EXPECT_EQ(u->path(), "/");
}

// Accessors are views into the Url's own storage, so a copy must answer
// from its own string even after the original is gone.
TEST(UrlValue, CopiesViewTheirOwnStorage) {
    std::optional<url::Url> original = *url::parse("https://user:pw@Example.COM:8443/a/b?q=1#frag");
    const url::Url copy = *original;
    const char* original_data = original->href().data();
    original.reset();

    EXPECT_NE(copy.href().data(), original_data);
    EXPECT_EQ(copy.scheme(), "https");
    EXPECT_EQ(copy.username(), "user");
    EXPECT_EQ(copy.password(), "pw");
    EXPECT_EQ(copy.host(), "example.com");
    EXPECT_EQ(copy.port(), 8443);
    EXPECT_EQ(copy.path(), "/a/b");
    EXPECT_EQ(copy.query(), "q=1");
    EXPECT_EQ(copy.fragment(), "frag");
    const auto href = copy.href();
    EXPECT_GE(copy.host()->data(), href.data());
    EXPECT_LE(copy.host()->data() + copy.host()->size(), href.data() + href.size());
}

// Relative references resolve against the launcher's own page.
TEST(UrlValue, ResolvesAgainstBase) {
    const auto base = url::parse("http://127.0.0.1:8788/app/index.html?x#y");
    ASSERT_TRUE(base.has_value());
    struct {
        const char* input;
        const char* href;
    } cases[] = {
        {"page.html", "http://127.0.0.1:8788/app/page.html"},
        {"../up", "http://127.0.0.1:8788/up"},
        {"/root?q", "http://127.0.0.1:8788/root?q"},
        {"#top", "http://127.0.0.1:8788/app/index.html?x#top"},
        {"//127.0.0.2/x", "http://127.0.0.2/x"},
        {"https://example.com", "https://example.com/"},
    };
    for (const auto& c : cases) {
        const auto u = url::parse(c.input, &*base);
        ASSERT_TRUE(u.has_value()) << c.input;
        EXPECT_EQ(u->href(), c.href) << c.input;
    }
}

TEST(UrlValue, AbsentComponentsAreDistinctFromEmptyOnes) {
    const auto bare = url::parse("http://h/p");
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->query().has_value());
    EXPECT_FALSE(bare->fragment().has_value());

    const auto empty = url::parse("http://h/p?#");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");
    EXPECT_EQ(empty->href(), "http://h/p?#");

    const auto file = url::parse("file:///tmp/x");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->host(), "");
    EXPECT_FALSE(url::parse("data:text/plain,hi")->host().has_value());
}

}  // namespace
