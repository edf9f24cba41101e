#pragma once
// The application configuration, settled at build time and materialised once at start.

#include <shell/config.hpp>

namespace quillora {

// The table of web content packed into the program.
shell::PackedAssets packed_assets();

// Builds the whole configuration record, taking over the packed content.
shell::AppConfiguration materialise_configuration(shell::PackedAssets assets);

}  // namespace quillora
