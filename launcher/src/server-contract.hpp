#pragma once
// What the launcher and the local server agree on.

#include <cstdint>
#include <string_view>

namespace quillora {

inline constexpr std::string_view SERVER_HOST = "127.0.0.1";
inline constexpr std::uint16_t SERVER_PORT = 8788;

}  // namespace quillora
