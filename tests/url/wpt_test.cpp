// Runs the web-platform-tests URL conformance data through the parser.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"

namespace {

using nlohmann::json;

const std::filesystem::path kDataDir = QUILLORA_WPT_URL_DIR;

json load(const std::string& name) {
    const std::filesystem::path file = kDataDir / name;
    std::ifstream in(file);
    if (!in) {
        return json();
    }
    return json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// The conformance data describes URLs through the getters of the web's URL
// class; these rebuild them from the library's accessors.
std::string protocol_of(const url::Url& u) {
    return std::string(u.scheme()) + ":";
}
std::string hostname_of(const url::Url& u) {
    return std::string(u.host().value_or(""));
}
std::string port_of(const url::Url& u) {
    return u.port() ? std::to_string(*u.port()) : std::string();
}
std::string host_of(const url::Url& u) {
    return u.port() ? hostname_of(u) + ":" + port_of(u) : hostname_of(u);
}
// The mark is appended to rather than inserted in front of the text: GCC 12 at -O3 misreads
// the front insertion of `"?" + std::string(...)` as an overlapping copy (-Wrestrict).
std::string marked(char mark, std::optional<std::string_view> text) {
    std::string out;
    if (text && !text->empty()) {
        out.reserve(text->size() + 1);
        out.push_back(mark);
        out.append(*text);
    }
    return out;
}
std::string search_of(const url::Url& u) {
    return marked('?', u.query());
}
std::string hash_of(const url::Url& u) {
    return marked('#', u.fragment());
}

std::string describe(const json& c) {
    std::string out = "input " + c["input"].dump();
    if (c.contains("base") && !c["base"].is_null()) {
        out += " base " + c["base"].dump();
    }
    return out;
}

// Compares every component the case lists; returns the mismatches.
std::vector<std::string> mismatches(const url::Url& u, const json& c) {
    std::vector<std::string> out;
    const auto check = [&](const char* key, const std::string& actual) {
        if (c.contains(key) && c[key].get<std::string>() != actual) {
            out.push_back(std::string(key) + ": expected " + c[key].dump() + ", got " +
                          json(actual).dump());
        }
    };
    check("href", std::string(u.href()));
    check("protocol", protocol_of(u));
    check("username", std::string(u.username()));
    check("password", std::string(u.password()));
    check("host", host_of(u));
    check("hostname", hostname_of(u));
    check("port", port_of(u));
    check("pathname", std::string(u.path()));
    check("search", search_of(u));
    check("hash", hash_of(u));
    check("origin", u.origin());
    return out;
}

// Domain to ASCII is the platform's: ICU here, the system's IdnToAscii on Windows. Each
// platform answers a few of the conformance cases differently; each entry records what the
// platform gives today, and the tests check that exactly that still happens: when the platform
// catches up, the entry fails and must be removed.
struct KnownIdnaDifference {
    const char* input;
    const char* host;  // nullptr: the platform rejects the domain
};
#ifdef _WIN32
// IdnToAscii (as Wine implements it) applies transitional processing (U+00DF becomes "ss",
// final sigma becomes sigma, joiners are dropped), checks neither the Bidi nor the CONTEXTJ
// rules, and always applies the DNS limits: no empty label, labels of 63 and names of 255
// characters at most. The ICU 72 cases further down answer the same here.
const KnownIdnaDifference kKnownIdnaDifferences[] = {
    {"a\u2020--", nullptr},
    {"-x.\u00df", "-x.ss"},
    {"x-.\u00df", "x-.ss"},
    {"x..\u00df", nullptr},
    {"xn--a.\u00df", "xn--a.ss"},
    {"xn--zca.\u00df", "xn--zca.ss"},
    {"ab--c.\u00df", "ab--c.ss"},
    {"\u064aa", "xn--a-yoc"},
    {"\u0dc1\u0dca\u200d\u0dbb\u0dd3", "xn--10cl1a0b"},
    {"\u0646\u0627\u0645\u0647\u200c\u0627\u06cc", "xn--mgba3gch31f"},
    {"x01234567890123456789012345678901234567890123456789012345678901\u2020", nullptr},
    {"x01234567890123456789012345678901234567890123456789012345678901x.\u00df", nullptr},
    {"01234567890123456789012345678901234567890123456789.01234567890123456789012345678901234567890"
     "123456789.01234567890123456789012345678901234567890123456789.0123456789012345678901234567890"
     "1234567890123456789.0123456789012345678901234567890123456789012345678.\u00df",
     "01234567890123456789012345678901234567890123456789.01234567890123456789012345678901234567890"
     "123456789.01234567890123456789012345678901234567890123456789.0123456789012345678901234567890"
     "1234567890123456789.0123456789012345678901234567890123456789012345678.ss"},
    {"fa\u00df.de", "fass.de"},
    {"\u03b2\u03cc\u03bb\u03bf\u03c2.com", "xn--nxasmq6b.com"},
    {"\u0dc1\u0dca\u200d\u0dbb\u0dd3.com", "xn--10cl1a0b.com"},
    {"\u0646\u0627\u0645\u0647\u200c\u0627\u06cc.com", "xn--mgba3gch31f.com"},
    {"look\u05beout.net", "xn--lookout-40i.net"},
    {"look\u180eout.net", nullptr},
    {"look\u206bout.net", nullptr},
    {"\u04c0.com", nullptr},
    {"\U0002f868.com", nullptr},
    {"\u2183.com", nullptr},
    {"\u1e9e.com", "ss.com"},
    {"\u1e9e.foo.com", "ss.foo.com"},
};
// The same differences in the URL cases: input, base, and the href the platform gives.
struct KnownUrlDifference {
    const char* input;
    const char* href;
};
const KnownUrlDifference kKnownUrlDifferences[] = {
    {"https://fa\u00df.ExAmPlE/", "https://fass.example/"},
};
#else
// Debian's ICU 72 carries the UTS #46 mapping table of Unicode 15.0. Later revisions of that
// table map or ignore a few code points that 15.0 disallows, and map U+1E9E to U+00DF instead
// of "ss". The cases below are the ones this data exercises.
const KnownIdnaDifference kKnownIdnaDifferences[] = {
    {"look\u180eout.net", nullptr},  // U+180E: ignored in 15.1, disallowed in 15.0
    {"look\u206bout.net", nullptr},  // U+206B: likewise
    {"\u04c0.com", nullptr},         // U+04C0 maps to U+04CF since 15.1
    {"\U0002f868.com", nullptr},     // U+2F868 maps to U+36FC, valid since 15.1
    {"\u2183.com", nullptr},         // U+2183 maps to U+2184 since 15.1
    {"\u1e9e.com", "ss.com"},        // U+1E9E maps to U+00DF since 15.1
    {"\u1e9e.foo.com", "ss.foo.com"},
};
struct KnownUrlDifference {
    const char* input;
    const char* href;
};
const std::vector<KnownUrlDifference> kKnownUrlDifferences;
#endif

const KnownUrlDifference* known_url_difference(const std::string& input) {
    for (const auto& k : kKnownUrlDifferences) {
        if (input == k.input) {
            return &k;
        }
    }
    return nullptr;
}

TEST(WptUrl, DataFolderIsPresent) {
    ASSERT_TRUE(std::filesystem::is_directory(kDataDir))
        << "URL conformance data not found at " << kDataDir
        << " (the project keeps it in tests/url/data)";
}

TEST(WptUrl, UrlTestData) {
    const json cases = load("urltestdata.json");
    ASSERT_TRUE(cases.is_array()) << "cannot read " << (kDataDir / "urltestdata.json");

    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t reparsed = 0;
    std::size_t known = 0;
    for (const json& c : cases) {
        if (!c.is_object()) {
            continue;  // comments
        }
        const std::string input = c["input"].get<std::string>();
        std::optional<url::Url> base;
        if (c.contains("base") && !c["base"].is_null()) {
            auto parsed_base = url::parse(c["base"].get<std::string>());
            if (!parsed_base) {
                ++failed;
                ADD_FAILURE() << describe(c)
                              << ": base does not parse: " << parsed_base.error().message;
                continue;
            }
            base = *parsed_base;
        }
        const auto result = url::parse(input, base ? &*base : nullptr);
        const bool expect_failure = c.value("failure", false);

        if (const KnownUrlDifference* k = known_url_difference(input)) {
            const std::string actual = result ? std::string(result->href()) : "failure";
            const std::string expected = expect_failure ? "failure" : c["href"].get<std::string>();
            ++known;
            if (actual == expected) {
                ADD_FAILURE() << describe(c) << " now gives the expected " << expected
                              << "; remove it from kKnownUrlDifferences";
            } else {
                EXPECT_EQ(actual, k->href ? k->href : "failure") << describe(c);
            }
            continue;
        }

        if (expect_failure) {
            if (result) {
                ++failed;
                ADD_FAILURE() << describe(c) << ": expected failure, got " << result->href();
            } else {
                ++passed;
            }
            continue;
        }
        if (!result) {
            ++failed;
            ADD_FAILURE() << describe(c) << ": expected " << c["href"].dump()
                          << ", got failure: " << result.error().message;
            continue;
        }
        const auto diffs = mismatches(*result, c);
        if (diffs.empty()) {
            ++passed;
        } else {
            ++failed;
            std::string all;
            for (const auto& d : diffs) {
                all += "\n  " + d;
            }
            ADD_FAILURE() << describe(c) << all;
        }

        // The serialization must parse back to itself.
        const auto again = url::parse(result->href());
        ++reparsed;
        if (!again) {
            ADD_FAILURE() << describe(c) << ": href " << result->href()
                          << " does not parse again: " << again.error().message;
        } else {
            EXPECT_EQ(again->href(), result->href()) << describe(c);
        }
    }
    std::cout << "[ urltestdata ] " << passed << " passed, " << failed << " failed, " << reparsed
              << " serializations re-parsed, " << known << " known platform differences\n";
    EXPECT_EQ(failed, 0u);
    EXPECT_GT(passed, 800u) << "the data file looks truncated";
}

const KnownIdnaDifference* known_difference(const std::string& input) {
    for (const auto& k : kKnownIdnaDifferences) {
        if (input == k.input) {
            return &k;
        }
    }
    return nullptr;
}

// What a domain turned into: the ASCII host, or nullopt for failure.
using Outcome = std::optional<std::string>;

std::string show(const Outcome& o) {
    return o ? json(*o).dump() : "failure";
}

// Runs every toascii.json case through `run` and tallies the outcome.
// `skip_url_only` leaves out the cases that fail only because of the URL
// parser's own host checks.
template <typename Run>
void run_toascii(const char* label, bool skip_url_only, Run run) {
    const json cases = load("toascii.json");
    ASSERT_TRUE(cases.is_array()) << "cannot read " << (kDataDir / "toascii.json");

    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t known = 0;
    for (const json& c : cases) {
        if (!c.is_object() || (skip_url_only && c.value("urlStandardOnly", false))) {
            continue;
        }
        const std::string input = c["input"].get<std::string>();
        const Outcome expected =
            c["output"].is_null() ? Outcome() : Outcome(c["output"].get<std::string>());
        const Outcome actual = run(input);
        if (const KnownIdnaDifference* k = known_difference(input)) {
            ++known;
            const Outcome recorded = k->host ? Outcome(k->host) : Outcome();
            if (actual == expected) {
                ADD_FAILURE() << label << " " << json(input).dump() << " now gives the expected "
                              << show(expected) << "; remove it from kKnownIdnaDifferences";
            } else if (actual != recorded) {
                ADD_FAILURE() << label << " " << json(input).dump() << ": expected "
                              << show(expected) << ", known platform result " << show(recorded)
                              << ", got " << show(actual);
            }
            continue;
        }
        if (actual == expected) {
            ++passed;
        } else {
            ++failed;
            ADD_FAILURE() << label << " " << json(input).dump() << ": expected " << show(expected)
                          << ", got " << show(actual);
        }
    }
    std::cout << "[ " << label << " ] " << passed << " passed, " << failed << " failed, " << known
              << " known platform differences\n";
    EXPECT_EQ(failed, 0u);
    EXPECT_GT(passed + known, 80u) << "the data file looks truncated";
}

// As the conformance suite does it: the domain as the host of an https URL.
TEST(WptUrl, ToAsciiThroughUrlParsing) {
    run_toascii("toascii via parse", false, [](const std::string& input) -> Outcome {
        const auto u = url::parse("https://" + input + "/x");
        if (!u) {
            return std::nullopt;
        }
        // A host that parsed must also leave the rest of the URL intact.
        EXPECT_EQ(u->path(), "/x") << json(input).dump();
        EXPECT_EQ(u->href(), "https://" + std::string(u->host().value_or("")) + "/x");
        return std::string(u->host().value_or(""));
    });
}

TEST(WptUrl, ToAsciiDirect) {
    run_toascii("toascii direct", true, [](const std::string& input) -> Outcome {
        auto r = url::domain_to_ascii(input);
        return r ? Outcome(std::move(*r)) : Outcome();
    });
}

// Strict mode adds the STD3 character rules and the DNS length limits.
TEST(DomainToAscii, StrictModeAppliesStd3AndLengthRules) {
    EXPECT_TRUE(url::domain_to_ascii("a_b.example", false).has_value());
    EXPECT_FALSE(url::domain_to_ascii("a_b.example", true).has_value());
    const std::string long_label(64, 'a');
    EXPECT_TRUE(url::domain_to_ascii(long_label + ".example", false).has_value());
    EXPECT_FALSE(url::domain_to_ascii(long_label + ".example", true).has_value());
    const auto ok = url::domain_to_ascii(
        "B\xC3\xBC"
        "cher.example",
        true);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(*ok, "xn--bcher-kva.example");
}

}  // namespace
