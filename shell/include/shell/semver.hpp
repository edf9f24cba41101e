#pragma once
// Semantic versions: MAJOR.MINOR.PATCH, an optional "-pre.release" and an optional "+build".

#include <expected>
#include <string>
#include <string_view>

#include <shell/config.hpp>

namespace shell {

// Parses the whole text or fails with a message that says what is wrong.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

}  // namespace shell
