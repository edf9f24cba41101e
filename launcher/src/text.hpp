#pragma once
// Turning native strings (bytes here, UTF-16 on Windows) into UTF-8 text for messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora {

// UTF-8 in, UTF-8 out: each ill-formed sequence becomes one U+FFFD, as browsers decode.
std::string utf8_repaired(std::string_view bytes);
// UTF-16 in, UTF-8 out: each unpaired surrogate becomes U+FFFD.
std::string utf8_from_utf16(std::u16string_view units);

// A path as text for the log: its native string rendered as Unicode.
std::string path_text(const std::filesystem::path& path);

}  // namespace quillora
