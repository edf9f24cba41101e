#pragma once
// What the application origin answers, shared by every backend: the packed file for a request
// path (the start page for any path that names none) with the headers the configuration asks
// for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <shell/config.hpp>

namespace shell {

struct PackedResponse {
    std::string key;  // the packed file that answers
    std::vector<std::uint8_t> body;
    // Content-Type first, then a content security policy only when one is configured, then
    // the configured extra headers.
    std::vector<std::pair<std::string, std::string>> headers;
};

// nullopt when neither the path nor the start page is packed.
std::optional<PackedResponse> packed_response(const AppConfiguration& config,
                                              std::string_view path);

// The media type for a packed file, by its name's ending.
const char* content_type(std::string_view key);

}  // namespace shell
