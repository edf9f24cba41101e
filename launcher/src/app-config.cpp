#include "app-config.hpp"

namespace quillora {

shell::PackedAssets packed_assets() { return {}; }

shell::AppConfiguration materialise_configuration(shell::PackedAssets assets) {
    shell::AppConfiguration config;
    config.identity = {.name = "Quillora Local",
                       .version = {.major = 1, .minor = 0, .patch = 0, .pre_release = {}, .build_metadata = {}},
                       .authors = "Quillora",
                       .description = "Quillora Local - punto de venta y control de mesas sin Internet",
                       .package_name = "quillora-local"};
    config.version_text = "1.0.0";
    config.assets = std::move(assets);
    return config;
}

}  // namespace quillora
