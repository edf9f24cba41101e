// A child for the process tests: reports what it received from its parent, one fact per line,
// on standard output, and (with --stderr) a marker on standard error.
//   arg:<argument>        each argument, argv[0] included
//   cwd:<folder>          the working folder
//   env:<NAME>=<value>    every environment variable
//   fd:<n> <target>       every open descriptor and what it refers to
//   pgid:<id>             its process group
//   sigblk:<hex> / sigign:<hex>   blocked and ignored signals
//   pdeathsig:<n>         the signal it gets when its parent ends (0: none)
#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        std::printf("arg:%s\n", argv[i]);
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        std::printf("cwd:%s\n", cwd);
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::printf("env:%s\n", *entry);
    }
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 2;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
            continue;
        }
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        std::printf("fd:%s %s\n", entry->d_name, length >= 0 ? target : "?");
    }
    closedir(dir);
    std::printf("pgid:%d\n", static_cast<int>(getpgrp()));
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            std::printf("sigblk:%s\n", line.substr(line.find_first_not_of(" \t", 7)).c_str());
        } else if (line.rfind("SigIgn:", 0) == 0) {
            std::printf("sigign:%s\n", line.substr(line.find_first_not_of(" \t", 7)).c_str());
        }
    }
    int death_signal = -1;
    ::prctl(PR_GET_PDEATHSIG, &death_signal);
    std::printf("pdeathsig:%d\n", death_signal);
    std::fflush(stdout);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stderr") == 0) {
            std::fprintf(stderr, "on-stderr\n");
        }
    }
    return 0;
}
