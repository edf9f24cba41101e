#pragma once
// The application configuration, settled at build time and materialised once at start.

#include <shell/config.hpp>

namespace quillora {

// The table of web content packed into the program.
shell::PackedAssets packed_assets();

// Builds the whole configuration record, taking over the packed content. The default window
// icon is the packed icon's image nearest the desktop's large-icon size; when it cannot be
// loaded a warning goes to stderr and the record has no icon.
shell::AppConfiguration materialise_configuration(shell::PackedAssets assets);

}  // namespace quillora
