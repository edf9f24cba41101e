#pragma once
// The tables that the build generates from launcher/app.json, launcher/grants/ and the frontend
// folder (tools/config-generator). Static data; materialise_configuration turns it into the
// shell's configuration record.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillora::tables {

struct PackedFile {
    std::string_view key;                  // "/index.html"
    std::span<const std::uint8_t> stored;  // Brotli stream
};

struct GrantedCommand {
    std::string_view command;  // "group:name"
    std::span<const std::string_view> windows;
    std::span<const std::string_view> webviews;
    bool local;
};

struct Header {
    std::string_view name;
    std::string_view value;
};

extern const std::string_view PRODUCT_NAME;
extern const std::string_view VERSION_TEXT;
extern const std::string_view IDENTIFIER;
extern const std::string_view AUTHORS;
extern const std::string_view DESCRIPTION;
extern const std::string_view PACKAGE_NAME;

extern const std::optional<std::string_view> CONTENT_SECURITY_POLICY;
extern const bool FREEZE_PROTOTYPE;
extern const bool ISOLATED_MESSAGING;
extern const bool GLOBAL_COMMAND_OBJECT;
extern const bool LOCAL_FILE_PROTOCOL;
extern const std::span<const Header> EXTRA_HEADERS;

extern const std::span<const GrantedCommand> GRANTED_COMMANDS;
extern const std::span<const PackedFile> PACKED_FILES;
extern const std::span<const std::uint8_t> ICON_ICO;  // the whole .ico file

}  // namespace quillora::tables
