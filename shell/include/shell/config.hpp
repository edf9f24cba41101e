#pragma once
// The application configuration that the shell takes at build time: who the application is,
// the web content packed into the program, and the default window icon.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

struct AppConfiguration {
    AppIdentity identity;
    std::string version_text;
    std::string identifier;
    PackedAssets assets;
    std::optional<RgbaImage> default_window_icon;
};

}  // namespace shell
