#pragma once
// A desktop of the test's own for GIO: a stand-in program registered as the default handler of
// the given schemes, writing each address it receives as one "[0] address" line to a file.
// Must be set up before GIO first reads the desktop's applications, which it then keeps.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace quillora::testing {

inline void set_up_stand_in_desktop(const std::filesystem::path& root,
                                    const std::filesystem::path& record,
                                    std::initializer_list<const char*> schemes) {
    std::filesystem::create_directories(root / "data/applications");
    std::filesystem::create_directories(root / "config");
    const auto program = root / "abridor.sh";
    std::ofstream(program) << "#!/bin/sh\nprintf '[0] %s\\n' \"$1\" >> '" + record.string() + "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::string mime_types;
    std::string defaults = "[Default Applications]\n";
    for (const char* scheme : schemes) {
        mime_types += std::string("x-scheme-handler/") + scheme + ";";
        defaults += std::string("x-scheme-handler/") + scheme + "=abridor-de-prueba.desktop\n";
    }
    std::ofstream(root / "data/applications/abridor-de-prueba.desktop")
        << "[Desktop Entry]\nType=Application\nName=Abridor de prueba\nExec=" << program.string()
        << " %u\nMimeType=" << mime_types << "\n";
    std::ofstream(root / "config/mimeapps.list") << defaults;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
}

}  // namespace quillora::testing
