// libFuzzer target: arbitrary bytes go through the URL parser, alone and
// against a base. Whatever parses must serialize to text that parses back to
// the same serialization, and every component view must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "url/url.hpp"

namespace {

void check(bool ok, const char* what, std::string_view href) {
    if (!ok) {
        std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(href.size()), href.data());
        std::abort();
    }
}

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_url(const url::Url& u) {
    const std::string_view href = u.href();
    check(inside(u.scheme(), href) && !u.scheme().empty(), "scheme outside href", href);
    check(inside(u.username(), href) && inside(u.password(), href), "userinfo outside href", href);
    check(inside(u.path(), href), "path outside href", href);
    if (const auto host = u.host()) {
        check(inside(*host, href), "host outside href", href);
    }
    if (const auto query = u.query()) {
        check(inside(*query, href), "query outside href", href);
    }
    if (const auto fragment = u.fragment()) {
        check(inside(*fragment, href), "fragment outside href", href);
    }

    const auto again = url::parse(href);
    check(again.has_value(), "href does not parse again", href);
    check(again->href() == href, "href changes when parsed again", href);
    check(again->scheme() == u.scheme() && again->host() == u.host() && again->port() == u.port(),
          "components change when parsed again", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto u = url::parse(input)) {
        check_url(*u);
    }

    static const std::optional<url::Url> bases[] = {
        *url::parse("http://user:pw@example.com:8080/a/b/c?q#f"),
        *url::parse("file:///C:/dir/file"),
        *url::parse("sc://host/p/q"),
        *url::parse("sc:opaque"),
    };
    const auto& base = bases[size % 4];
    if (const auto u = url::parse(input, &*base)) {
        check_url(*u);
    }

    // The IDNA entry point is public too; it must fail cleanly on anything.
    (void)url::domain_to_ascii(input, (size & 1) != 0);
    return 0;
}
