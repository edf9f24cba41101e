#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace url::detail {

// Parses the host part of a URL and returns it serialized. `input` is
// well-formed UTF-8. `special` tells whether the URL's scheme is one of the
// special schemes (their hosts are domains or IP addresses; other schemes
// get opaque hosts).
std::expected<std::string, ParseError> parse_host(std::string_view input, bool special);

}  // namespace url::detail
