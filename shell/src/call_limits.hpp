#pragma once
// Bounds on a page's call to the shell, shared by the bridge and the web process extension
// (a separate module: constants only here).

#include <cstddef>

namespace shell {

// A call's text in bytes. The product's commands take a few short arguments; anything near
// this size is not one of them.
inline constexpr std::size_t MAX_CALL_BYTES = 32 * 1024;
// Arrays and objects inside one another, the call itself counting as the first.
inline constexpr std::size_t MAX_CALL_DEPTH = 32;

}  // namespace shell
