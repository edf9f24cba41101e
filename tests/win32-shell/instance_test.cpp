// Starting the program again while it runs, under Wine: the launcher with the fake WebView2
// runtime (instance_probe.exe) installed with the Windows Node.js and the demo server, started
// as separate processes. The window and the foreground are Win32's own.

#include <windows.h>

#include <sddl.h>

#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <os/instance.hpp>

#include "instance.hpp"
#include "text.hpp"

namespace {

using namespace std::chrono_literals;

// PROBE and RECOVERY_PROBE are both installed as quillora-local.exe, so the one a test copies
// decides which program start() runs.
const std::filesystem::path PROBE = QUILLORA_INSTANCE_PROBE;
const std::filesystem::path RECOVERY_PROBE = QUILLORA_RECOVERY_PROBE;
const std::filesystem::path NODE_EXE = QUILLORA_WINDOWS_NODE;
const std::filesystem::path DEMO_SERVER = QUILLORA_DEMO_SERVER;
// Compared with whole log messages, so it has to match the launcher's wording exactly, accents
// included.
constexpr const char* SHOWN = "Quillora Local ya está abierto; se muestra su ventana.";

// A file that does not exist yet reads as an empty string, which lets the tests poll a log before
// its process has created it.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The launcher log's messages, without their time stamps.
std::vector<std::string> messages(const std::filesystem::path& log) {
    std::vector<std::string> out;
    std::ifstream in(log, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        // The stamp ends at the first "] ": a line "[x] Servidor disponible." gives "Servidor
        // disponible.", and a later "] " stays in the message.
        out.push_back(line.substr(line.find("] ") + 2));
    }
    return out;
}

// Polls every 50 ms, so the predicate must bear being called many times. It is called once more
// after the deadline, so that a condition met during the last sleep still counts.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return predicate();
}

// Owns the two handles CreateProcessW returns. Pass it by reference: a copy would close the same
// handles twice. A null hProcess means nothing was started.
struct Child {
    PROCESS_INFORMATION info{};
    ~Child() {
        if (info.hProcess != nullptr) {
            // Ends a process that a failed assertion left running; if it has already ended, the
            // call changes nothing. Its own child processes are not touched here and are left to
            // TearDown.
            TerminateProcess(info.hProcess, 1);
            CloseHandle(info.hProcess);
            CloseHandle(info.hThread);
        }
    }
    // On a timeout the result stays STILL_ACTIVE (259), so a test that expects 0 or 1 fails
    // instead of hanging.
    DWORD wait(DWORD ms = 60000) const {
        DWORD code = STILL_ACTIVE;
        if (WaitForSingleObject(info.hProcess, ms) == WAIT_OBJECT_0) {
            GetExitCodeProcess(info.hProcess, &code);
        }
        return code;
    }
};

// Processes whose image lies under `folder`.
std::vector<DWORD> processes_under(const std::filesystem::path& folder) {
    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    std::vector<DWORD> found;
    if (!K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) {
        return found;
    }
    // The closing backslash keeps out sibling folders that begin alike: "...\node\" does not match
    // "...\node2\x.exe".
    const std::wstring prefix = folder.native() + L"\\";
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
        // Processes that have ended meanwhile, or that this user may not query, cannot be opened
        // and are passed over.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ids[i]);
        if (process == nullptr) {
            continue;
        }
        wchar_t image[MAX_PATH * 4];
        DWORD size = MAX_PATH * 4;
        // On return, size is the path's length. Only the first prefix.size() characters are
        // compared, ignoring case as Windows paths do; an image path shorter than the prefix
        // compares unequal.
        if (QueryFullProcessImageNameW(process, 0, image, &size) &&
            CompareStringOrdinal(image, static_cast<int>(std::min<DWORD>(size, prefix.size())),
                                 prefix.c_str(), static_cast<int>(prefix.size()),
                                 TRUE) == CSTR_EQUAL) {
            found.push_back(ids[i]);
        }
        CloseHandle(process);
    }
    return found;
}

// Carries the process id into the EnumWindows callback and the matching windows out of it.
struct Found {
    DWORD process;
    std::vector<HWND> windows;
};

// Visibility is not checked, so hidden and minimised windows count too. The result is always TRUE
// because FALSE would stop the enumeration at that window.
BOOL CALLBACK collect(HWND hwnd, LPARAM data) {
    auto& found = *reinterpret_cast<Found*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    wchar_t title[64] = {};
    GetWindowTextW(hwnd, title, 64);
    if (owner == found.process && std::wstring(title) == L"Quillora Local") {
        found.windows.push_back(hwnd);
    }
    return TRUE;
}

// The top-level windows titled "Quillora Local" that the process owns.
std::vector<HWND> windows_of(DWORD process) {
    // EnumWindows returns only after the last callback, so passing the address of a local is
    // sound.
    Found found{process, {}};
    EnumWindows(collect, reinterpret_cast<LPARAM>(&found));
    return found.windows;
}

// Gives each test a fresh installation and an empty data folder under the temporary folder. The
// launcher runs as a real process, so the tests see it only through its exit code, windows, logs
// and child processes.
class SecondStart : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        root = std::filesystem::path(base) /
               (L"quillora-instancia-" + std::to_wstring(GetCurrentProcessId()));
        // The folder is named after this test process's id, which its tests share and Windows may
        // reuse, so leftovers are removed first.
        std::filesystem::remove_all(root);
        install = root / L"Caja Principal";
        appdata = root / L"Datos";
        std::filesystem::create_directories(install / L"resources" / L"node");
        std::filesystem::create_directories(install / L"resources" / L"app" / L"local-server");
        std::filesystem::create_directories(appdata);
        std::filesystem::copy_file(PROBE, install / L"quillora-local.exe");
        // A hard link spares copying the Node.js binary for every test. Links cannot cross
        // volumes, so a temporary folder on another drive gets a copy.
        if (!CreateHardLinkW((install / L"resources" / L"node" / L"node.exe").c_str(),
                             NODE_EXE.c_str(), nullptr)) {
            std::filesystem::copy_file(NODE_EXE, install / L"resources" / L"node" / L"node.exe");
        }
        // start() passes no environment block of its own, so the launcher inherits this value and
        // log() and node_log() look under the same folder.
        SetEnvironmentVariableW(L"APPDATA", appdata.c_str());
    }
    void TearDown() override {
        // Ends the launcher and its server alike, since both images lie under the install folder.
        // The wait matters: Windows does not delete the image of a running process.
        for (DWORD id : processes_under(install)) {
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id)) {
                TerminateProcess(process, 1);
                WaitForSingleObject(process, 10000);
                CloseHandle(process);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    void server_script(const std::string& text) {
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before a test calls start().
        std::ofstream(install / L"resources" / L"app" / L"local-server" / L"index.js",
                      std::ios::binary)
            << text;
    }
    // Backslashes are doubled for the JavaScript string: C:\demo\a.js becomes
    // require('C:\\demo\\a.js'). The text ends in ";\n", two characters that one test cuts off.
    std::string demo_require() const {
        std::string path = quillora::path_text(DEMO_SERVER);
        std::string escaped;
        for (char c : path) {
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        return "require('" + escaped + "');\n";
    }

    void start(Child& child) {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        // CreateProcessW may write to its command line, hence a modifiable string; the quotes are
        // needed for the space in "Caja Principal".
        std::wstring command = L"\"" + (install / L"quillora-local.exe").native() + L"\"";
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   install.c_str(), &startup, &child.info))
            << GetLastError();
    }
    std::filesystem::path log() const {
        return appdata / L"Quillora Local" / L"servidor-local.log";
    }
    std::filesystem::path node_log() const {
        return appdata / L"Quillora Local" / L"servidor-node.log";
    }
    bool logged(const std::string& message) const {
        const auto all = messages(log());
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    // Only node.exe is installed in this folder, so these ids are the running servers.
    std::vector<DWORD> servers() const { return processes_under(install / L"resources" / L"node"); }

    std::filesystem::path root, install, appdata;
};

TEST_F(SecondStart, BringsTheMinimisedWindowForwardAndStartsNothing) {
    server_script(demo_require());
    Child first;
    start(first);
    ASSERT_TRUE(eventually([&] { return logged("Servidor disponible."); })) << read_file(log());
    std::vector<HWND> windows;
    // The predicate also stores its last result, so windows holds the list that satisfied it.
    ASSERT_TRUE(
        eventually([&] { return (windows = windows_of(first.info.dwProcessId)).size() == 1; }));
    const HWND window = windows[0];
    // The server must have written its output before the snapshot; otherwise a late first line
    // would look like the work of a second server.
    ASSERT_TRUE(eventually([&] { return !read_file(node_log()).empty(); }));
    const std::string node_log_before = read_file(node_log());
    const auto server = servers();
    ASSERT_EQ(server.size(), 1u);
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(eventually([&] { return IsIconic(window) != 0; }));
    const std::size_t lines_before = messages(log()).size();

    Child second;
    start(second);
    EXPECT_EQ(second.wait(), 0u);

    const auto after = messages(log());
    // Exactly one line more: the second start logs its message and no server start.
    ASSERT_EQ(after.size(), lines_before + 1) << read_file(log());
    EXPECT_EQ(after.back(), SHOWN);
    EXPECT_TRUE(eventually([&] { return !IsIconic(window) && GetForegroundWindow() == window; }));
    EXPECT_EQ(windows_of(first.info.dwProcessId), std::vector<HWND>{window});
    EXPECT_TRUE(windows_of(second.info.dwProcessId).empty());
    // The same id as before means the server was neither replaced nor joined by another.
    EXPECT_EQ(servers(), server);
    EXPECT_EQ(read_file(node_log()), node_log_before);

    // Closing the window still ends the server.
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(first.wait(), 0u);
    EXPECT_TRUE(eventually([&] { return servers().empty(); }));
}

TEST_F(SecondStart, DuringTheWaitTheWindowComesUpInFront) {
    // A server that says one line at once and listens four seconds later.
    server_script("console.log('arrancando');\nsetTimeout(() => " +
                  demo_require().substr(0, demo_require().size() - 2) + ", 4000);\n");
    Child first;
    start(first);
    ASSERT_TRUE(eventually([&] { return logged("Servidor local iniciado."); })) << read_file(log());
    ASSERT_TRUE(eventually([&] { return read_file(node_log()) == "arrancando\n"; }));

    Child second;
    start(second);
    EXPECT_EQ(second.wait(), 0u);
    // Guards the timing: had the server become available by now, the second start would not have
    // fallen within the wait.
    EXPECT_FALSE(logged("Servidor disponible.")) << "the wait was over already";
    EXPECT_TRUE(logged(SHOWN));
    EXPECT_TRUE(windows_of(first.info.dwProcessId).empty());

    std::vector<HWND> windows;
    ASSERT_TRUE(
        eventually([&] { return (windows = windows_of(first.info.dwProcessId)).size() == 1; }));
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == windows[0]; }));
    EXPECT_EQ(servers().size(), 1u);
    EXPECT_TRUE(eventually([&] {
        return read_file(node_log()).starts_with("arrancando\nServidor");
    })) << read_file(node_log());
    PostMessageW(windows[0], WM_CLOSE, 0, 0);
    EXPECT_EQ(first.wait(), 0u);
}

// Something holds the program's mutex and answers nothing: the start says so and ends with 1,
// without a server. The same when the holder's mutex refuses us, as one made by a copy
// started as administrator does (CreateMutexW fails with ERROR_ACCESS_DENIED).
TEST_F(SecondStart, AnUnansweringHolderEndsTheStartWithOne) {
    server_script(demo_require());
    // The name depends on the install folder, so the mutex made below stands for a running copy of
    // this very installation.
    const std::wstring name =
        L"Local\\" +
        std::filesystem::path(quillora::instance_name(os::long_form(install))).native();
    // Everyone is denied every right on the second holder's mutex.
    PSECURITY_DESCRIPTOR deny_all = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &deny_all, nullptr));
    SECURITY_ATTRIBUTES locked{sizeof locked, deny_all, FALSE};
    for (SECURITY_ATTRIBUTES* security : {static_cast<SECURITY_ATTRIBUTES*>(nullptr), &locked}) {
        SCOPED_TRACE(security == nullptr ? "ordinary holder" : "holder that refuses us");
        HANDLE held = CreateMutexW(security, FALSE, name.c_str());
        ASSERT_NE(held, nullptr);
        // CreateMutexW also returns a handle when the mutex exists already; only the last error
        // tells that this one is new.
        ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        if (security != nullptr) {
            // The fixture holds: this process may not open it either.
            HANDLE again = CreateMutexW(nullptr, FALSE, name.c_str());
            EXPECT_EQ(again, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        // The log is compared whole below, so the previous round's message must go. A missing file
        // is no error.
        std::filesystem::remove(log());

        Child start_;
        start(start_);
        EXPECT_EQ(start_.wait(), 1u);
        EXPECT_EQ(messages(log()), (std::vector<std::string>{
                                       "Quillora Local ya está abierto pero no responde; no se "
                                       "abre otra vez."}));
        EXPECT_TRUE(servers().empty());
        // Closing the last handle destroys the mutex, which lets the next round create its own
        // under the same name.
        CloseHandle(held);
    }
    LocalFree(deny_all);
}

// The page process of the running program ends three times in a row (recovery_probe.exe): the
// launcher reloads the page twice, then shows its error page instead of a third reload, and
// the server runs on throughout.
TEST_F(SecondStart, ThreePageProcessEndsGiveTwoReloadsThenTheErrorPage) {
    std::filesystem::copy_file(RECOVERY_PROBE, install / L"quillora-local.exe",
                               std::filesystem::copy_options::overwrite_existing);
    server_script(demo_require());
    Child program;
    start(program);
    ASSERT_TRUE(eventually([&] { return logged("Servidor disponible."); })) << read_file(log());
    // No WM_CLOSE is posted here: the probe ends by itself, and its record files are read only
    // after that.
    EXPECT_EQ(program.wait(), 0u) << read_file(log());

    // The start address, two reloads, and the error page shown at the same address.
    EXPECT_EQ(read_file(install / L"recovery-record.txt"),
              "navigate http://127.0.0.1:8788/\n"
              "navigate http://127.0.0.1:8788/\n"
              "navigate http://127.0.0.1:8788/\n"
              "navigate http://127.0.0.1:8788/\n"
              "served 200\n");
    const std::string page = read_file(install / L"recovery-page.html");
    EXPECT_NE(page.find("Reintentar"), std::string::npos) << page;
    const auto lines = messages(log());
    std::vector<std::string> recovery;
    for (const auto& line : lines) {
        if (line.starts_with("El proceso de la página terminó")) {
            recovery.push_back(line);
        }
    }
    // Stops the test before the indexing below if a line is missing.
    ASSERT_EQ(recovery.size(), 3u) << read_file(log());
    EXPECT_NE(recovery[0].find("se vuelve a cargar http://127.0.0.1:8788/"), std::string::npos);
    EXPECT_NE(recovery[1].find("se vuelve a cargar http://127.0.0.1:8788/"), std::string::npos);
    EXPECT_NE(recovery[2].find("se muestra la página de error"), std::string::npos) << recovery[2];
    // The server was never started again: one start, stopped with the window.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Servidor local iniciado.")), 1);
    EXPECT_TRUE(eventually([&] { return servers().empty(); }));
}

}  // namespace
