/*
 * Gives a test its own folder on disk and turns what a child process left behind into values to
 * compare. A test makes a TempDir, writes its files below path(), starts a child, waits for it
 * with reap, then reads the output with read_file and hands the text to parse_report. The helpers
 * share no state, but output read before reap returns may still be incomplete.
 */
#pragma once
// Small helpers shared by the process and server tests: a temporary folder, whole-file reads,
// reaping a child, and parsing what the child_report program prints.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

class TempDir {
  public:
    TempDir() {
        // mkdtemp makes the folder and writes its name over the six X in place, so path_ is taken
        // from pattern only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path_ = pattern;
    }
    // One object owns the folder; a copy's destructor would delete it while the other still used
    // it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // Folders made unwritable by a test would stop the clean-up otherwise.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Waits for the child to end and returns its wait status (-1 when it cannot be waited for).
inline int reap(int pid) {
    int status = 0;
    int rc;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc == pid ? status : -1;
}

// The descriptors open in this process right now.
inline std::set<int> open_fds() {
    // The listing's own descriptor is counted too: with 0, 1 and 2 open the result is {0, 1, 2,
    // 3}. Two calls still compare equal when nothing was opened or closed between them.
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

struct Report {
    std::vector<std::string> args;
    std::string cwd;
    std::map<std::string, std::string> env;
    std::map<int, std::string> fds;
    std::string pgid;
    std::string sigblk;
    std::string sigign;
    std::string pdeathsig;
    std::vector<std::string> other_lines;
};

inline Report parse_report(const std::string& text) {
    Report report;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto rest = [&](std::size_t n) { return line.substr(n); };
        if (line.rfind("arg:", 0) == 0) {
            report.args.push_back(rest(4));
        } else if (line.rfind("cwd:", 0) == 0) {
            report.cwd = rest(4);
        } else if (line.rfind("env:", 0) == 0) {
            const std::string entry = rest(4);
            const auto eq = entry.find('=');
            // Split at the first '=', so "env:A=b=c" stores b=c under A; with no '=' the whole
            // entry is the name and the value is empty.
            report.env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        } else if (line.rfind("fd:", 0) == 0) {
            const std::string entry = rest(3);
            const auto blank = entry.find(' ');
            report.fds[std::stoi(entry.substr(0, blank))] = entry.substr(blank + 1);
        } else if (line.rfind("pgid:", 0) == 0) {
            report.pgid = rest(5);
        } else if (line.rfind("sigblk:", 0) == 0) {
            report.sigblk = rest(7);
        } else if (line.rfind("sigign:", 0) == 0) {
            report.sigign = rest(7);
        } else if (line.rfind("pdeathsig:", 0) == 0) {
            report.pdeathsig = rest(10);
        } else {
            report.other_lines.push_back(line);
        }
    }
    return report;
}

}  // namespace test_support
