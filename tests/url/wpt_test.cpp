// Runs the web-platform-tests URL conformance data through the parser.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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
std::string search_of(const url::Url& u) {
    const auto q = u.query();
    return (q && !q->empty()) ? "?" + std::string(*q) : std::string();
}
std::string hash_of(const url::Url& u) {
    const auto f = u.fragment();
    return (f && !f->empty()) ? "#" + std::string(*f) : std::string();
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

TEST(WptUrl, DataFolderIsPresent) {
    ASSERT_TRUE(std::filesystem::is_directory(kDataDir))
        << "URL conformance data not found at " << kDataDir
        << " (expected the shared/ folder beside the repository)";
}

TEST(WptUrl, UrlTestData) {
    const json cases = load("urltestdata.json");
    ASSERT_TRUE(cases.is_array()) << "cannot read " << (kDataDir / "urltestdata.json");

    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t reparsed = 0;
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
              << " serializations re-parsed\n";
    EXPECT_EQ(failed, 0u);
    EXPECT_GT(passed, 800u) << "the data file looks truncated";
}

// Debian's ICU 72 carries the UTS #46 mapping table of Unicode 15.0. Later
// revisions of that table map or ignore a few code points that 15.0
// disallows, and map U+1E9E to U+00DF instead of "ss". The cases below are
// the ones this data exercises. Each entry records what ICU 72 gives, and the
// test checks that exactly that still happens: when the system ICU catches
// up, the entry fails and must be removed.
struct KnownIdnaDifference {
    const char* input;
    const char* icu72_host;  // nullptr: ICU 72 rejects the domain
};
const KnownIdnaDifference kKnownIdnaDifferences[] = {
    {"look\u180eout.net", nullptr},  // U+180E: ignored in 15.1, disallowed in 15.0
    {"look\u206bout.net", nullptr},  // U+206B: likewise
    {"\u04c0.com", nullptr},         // U+04C0 maps to U+04CF since 15.1
    {"\U0002f868.com", nullptr},     // U+2F868 maps to U+36FC, valid since 15.1
    {"\u2183.com", nullptr},         // U+2183 maps to U+2184 since 15.1
    {"\u1e9e.com", "ss.com"},        // U+1E9E maps to U+00DF since 15.1
    {"\u1e9e.foo.com", "ss.foo.com"},
};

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
            const Outcome recorded = k->icu72_host ? Outcome(k->icu72_host) : Outcome();
            if (actual == expected) {
                ADD_FAILURE() << label << " " << json(input).dump() << " now gives the expected "
                              << show(expected) << "; remove it from kKnownIdnaDifferences";
            } else if (actual != recorded) {
                ADD_FAILURE() << label << " " << json(input).dump() << ": expected "
                              << show(expected) << ", known ICU 72 result " << show(recorded)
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
              << " known ICU 72 differences\n";
    EXPECT_EQ(failed, 0u);
    EXPECT_GT(passed, 70u) << "the data file looks truncated";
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
