#pragma once
// The application configuration that the shell takes at build time: who the application is,
// the web content packed into the program, how pages are secured, which commands pages may
// call, and the default window icon.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build_metadata;
};

struct AppIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Files packed into the executable, stored compressed. Lookups decompress into a fresh buffer
// every time; nothing is cached.
class PackedAssets {
  public:
    using Files = std::map<std::string, std::span<const std::uint8_t>, std::less<>>;
    using Hashes = std::vector<std::string>;

    PackedAssets() = default;
    explicit PackedAssets(Files files) : files_(std::move(files)) {}

    std::optional<std::vector<std::uint8_t>> find(std::string_view key) const;
    const Files& files() const { return files_; }
    const Hashes& global_hashes() const { return global_hashes_; }
    const std::map<std::string, Hashes, std::less<>>& page_hashes() const { return page_hashes_; }

  private:
    Files files_;
    Hashes global_hashes_;
    std::map<std::string, Hashes, std::less<>> page_hashes_;
};

// A picture as 32-bit RGBA pixels, row by row.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// How every page is secured.
struct SecuritySettings {
    enum class Messaging {
        Direct,    // page and shell talk to each other with nothing in between
        Isolated,  // messages pass through an isolation layer first (not provided by this shell)
    };
    // Content security policy sent with packed pages; none when absent.
    std::optional<std::string> content_security_policy;
    bool freeze_prototype = false;  // freeze Object.prototype in every page
    std::vector<std::pair<std::string, std::string>> extra_headers;  // for packed content
    Messaging messaging = Messaging::Direct;
    bool global_command_object = false;  // a script object exposing the commands to pages
    bool local_file_protocol = false;    // a protocol that serves local files to pages
};

// One command that pages may call, resolved from a grant at build time.
struct CommandGrant {
    std::string command;                // "group:name", a command of the shell's catalogue
    std::vector<std::string> windows;   // window label patterns ('*' matches any run)
    std::vector<std::string> webviews;  // web view label patterns; empty: none
    bool local = true;                  // pages under the application origin
};

struct AppConfiguration {
    AppIdentity identity;
    std::string version_text;
    std::string identifier;
    PackedAssets assets;
    std::optional<RgbaImage> default_window_icon;
    SecuritySettings security;
    std::vector<CommandGrant> command_grants;
};

}  // namespace shell
