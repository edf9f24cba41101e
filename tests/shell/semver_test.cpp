#include <gtest/gtest.h>

#include <shell/semver.hpp>

namespace {

TEST(SemanticVersion, Valid) {
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        const char* pre;
        const char* build;
    };
    const Case cases[] = {
        {"1.0.0", 1, 0, 0, "", ""},
        {"0.0.0", 0, 0, 0, "", ""},
        {"10.20.30", 10, 20, 30, "", ""},
        {"1.2.3-alpha.1", 1, 2, 3, "alpha.1", ""},
        {"1.2.3-0.rc-1", 1, 2, 3, "0.rc-1", ""},
        {"1.2.3+build.007", 1, 2, 3, "", "build.007"},
        {"1.2.3-beta+exp.sha.5114f85", 1, 2, 3, "beta", "exp.sha.5114f85"},
        {"18446744073709551615.0.1", 18446744073709551615ull, 0, 1, "", ""},
    };
    for (const Case& c : cases) {
        auto v = shell::parse_semantic_version(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
        EXPECT_EQ(v->major, c.major) << c.text;
        EXPECT_EQ(v->minor, c.minor) << c.text;
        EXPECT_EQ(v->patch, c.patch) << c.text;
        EXPECT_EQ(v->pre_release, c.pre) << c.text;
        EXPECT_EQ(v->build_metadata, c.build) << c.text;
    }
}

TEST(SemanticVersion, Invalid) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "tres números"},
        {"1.0", "tres números"},
        {"1.0.0.0", "tres números"},
        {"1..0", "no es un número"},
        {"01.0.0", "ceros a la izquierda"},
        {"1.0.0-01", "ceros a la izquierda"},
        {"1.0.0-", "identificador vacío"},
        {"1.0.0-a..b", "identificador vacío"},
        {"1.0.0+", "identificador vacío"},
        {"1.0.0-a_b", "carácter no válido"},
        {"v1.0.0", "no es un número"},
        {" 1.0.0", "no es un número"},
        {"1.0.x", "no es un número"},
        {"18446744073709551616.0.0", "demasiado grande"},
    };
    for (const auto& [text, problem] : cases) {
        auto v = shell::parse_semantic_version(text);
        ASSERT_FALSE(v.has_value()) << text;
        EXPECT_NE(v.error().find(problem), std::string::npos) << text << ": " << v.error();
    }
}

}  // namespace
