#pragma once
// A desktop of the test's own for GIO: a stand-in program registered as the default handler of
// the given schemes and file types, writing each address it receives as one "[0] address" line
// to a file, and the environment it was started with to another (the latest start's). Must be
// set up before GIO first reads the desktop's applications, which it then keeps.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>

#include <unistd.h>

namespace quillora::testing {

inline std::filesystem::path stand_in_program(const std::filesystem::path& root) {
    return root / "abridor.sh";
}

// Where the stand-in writes the environment it was started with, one NAME=value a line.
inline std::filesystem::path stand_in_environment_file(const std::filesystem::path& root) {
    return root / "entorno-del-abridor.txt";
}

inline void set_up_stand_in_desktop(const std::filesystem::path& root,
                                    const std::filesystem::path& record,
                                    std::initializer_list<const char*> schemes,
                                    std::initializer_list<const char*> file_types = {}) {
    std::filesystem::create_directories(root / "data/applications");
    std::filesystem::create_directories(root / "config");
    const auto program = stand_in_program(root);
    std::ofstream(program) << "#!/bin/sh\nenv > '" + stand_in_environment_file(root).string() +
                                  "'\nprintf '[0] %s\\n' \"$1\" >> '" + record.string() + "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::string mime_types;
    std::string defaults = "[Default Applications]\n";
    for (const char* scheme : schemes) {
        mime_types += std::string("x-scheme-handler/") + scheme + ";";
        defaults += std::string("x-scheme-handler/") + scheme + "=abridor-de-prueba.desktop\n";
    }
    for (const char* type : file_types) {
        mime_types += std::string(type) + ";";
        defaults += std::string(type) + "=abridor-de-prueba.desktop\n";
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

// A file of /proc read whole, or empty when the process has gone meanwhile.
inline std::string proc_file(const std::filesystem::path& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            text.append(buffer, n);
        }
        std::fclose(file);
    }
    return text;
}

// Waits until no stand-in started so far is still running, so that every address handed over
// until now is in the record. GIO returns once the program has been forked, and the program
// ends once it has written its line: no guess at how long it takes. Until its exec a forked
// child still carries this test's own command line, so such a process counts as running too.
// Gives up after a minute.
inline void wait_for_stand_ins(const std::filesystem::path& root) {
    const std::string program = stand_in_program(root).string();
    const std::string ours = proc_file("/proc/self/cmdline");
    const std::string self = std::to_string(::getpid());
    for (int i = 0; i < 6000; ++i) {
        bool running = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos || name == self) {
                continue;
            }
            const std::string command = proc_file(entry.path() / "cmdline");
            running = running || command.find(program) != std::string::npos ||
                      (!command.empty() && command == ours);
        }
        if (!running) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace quillora::testing
