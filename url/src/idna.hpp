#pragma once
// The platform's half of domain to ASCII (ICU here, the system's IdnToAscii on Windows): every
// domain that the shared ASCII shortcut in idna.cpp does not answer itself.
#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace url::detail {

std::expected<std::string, ParseError> platform_domain_to_ascii(std::string_view domain,
                                                                bool be_strict);

}  // namespace url::detail
