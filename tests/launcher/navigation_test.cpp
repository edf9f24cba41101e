// The navigation policy against the real URL parser, the real launcher log and the desktop's
// real "open" (GIO), with a test browser registered as the handler of http and https.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "navigation.hpp"
#include "test_support.hpp"

// GCC takes the replaced operators below for a malloc/delete mismatch; they match each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every allocation of the process, to show that allowing a navigation allocates nothing.
namespace {
std::atomic<long> allocations{0};
}
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace quillora {
namespace {

using namespace std::chrono_literals;

// Set before GIO first looks at the desktop's applications (in main), kept for the whole run.
testing::TempDir* desktop = nullptr;

std::filesystem::path opened_file() {
    return desktop->path() / "abiertos.txt";
}

// The addresses the test browser received so far, sorted, waiting a little for ones still on
// the way: GIO starts each handler and returns without waiting for it, so they may finish in
// any order.
std::vector<std::string> opened(std::size_t expected) {
    for (int i = 0; i < 100 && testing::log_messages(opened_file()).size() < expected; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(100ms);  // and catch any extra, unwanted one
    auto addresses = testing::log_messages(opened_file());
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

class Navigation : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::remove(opened_file()); }

    std::vector<std::string> log() const {
        return testing::log_messages(base.path() / "Quillora Local" / "servidor-local.log");
    }

    testing::TempDir base;
    testing::ScopedEnv appdata{"APPDATA", base.path().string()};
};

url::Url parsed(std::string_view text) {
    auto result = url::parse(text);
    EXPECT_TRUE(result.has_value()) << text;
    return *result;
}

TEST_F(Navigation, FilterKeepsLoopbackWebPagesAndHandsOverTheRest) {
    struct Case {
        const char* address;
        bool allowed;
        const char* handed_over;  // the exact text the browser receives
    };
    const Case cases[] = {
        {"http://127.0.0.1:8788/", true, nullptr},
        {"http://127.0.0.1:8788/mesas", true, nullptr},
        {"https://localhost:3000/x", true, nullptr},
        {"http://LOCALHOST/", true, nullptr},
        {"HTTP://LOCALHOST:8788/mesas", true, nullptr},
        {"http://127.1/", true, nullptr},
        {"http://cajero:clave@localhost:8788/", true, nullptr},
        {"http://[::1]:8788/", false, "http://[::1]:8788/"},
        {"http://127.0.0.2/", false, "http://127.0.0.2/"},
        {"http://0.0.0.0:8788/", false, "http://0.0.0.0:8788/"},
        {"https://203.0.113.7/docs", false, "https://203.0.113.7/docs"},
        {"https://203.0.113.7", false, "https://203.0.113.7/"},
        {"http://127.0.0.1:8788@203.0.113.7/", false, "http://127.0.0.1:8788@203.0.113.7/"},
        {"http://localhost.example.com/", false, "http://localhost.example.com/"},
        {"http://127.0.0.1.example.com/", false, "http://127.0.0.1.example.com/"},
        {"http://localhost./", false, "http://localhost./"},
        {"file:///C:/reportes/cierre.pdf", true, nullptr},
        {"about:blank", true, nullptr},
        {"data:text/html,hola", true, nullptr},
        {"blob:http://127.0.0.1:8788/1b2c", true, nullptr},
        {"mailto:caja@example.com", true, nullptr},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(navigation_filter(parsed(c.address)), c.allowed) << c.address;
        if (c.handed_over) {
            expected.push_back(c.handed_over);
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened(expected.size()), expected);
    EXPECT_EQ(log(), std::vector<std::string>{});  // every hand-over succeeded
}

TEST_F(Navigation, AllowingAllocatesNothing) {
    const url::Url targets[] = {parsed("http://127.0.0.1:8788/mesas?mesa=3#cuenta"),
                                parsed("https://localhost/"), parsed("about:blank")};
    const long before = allocations.load();
    for (const auto& target : targets) {
        EXPECT_TRUE(navigation_filter(target));
    }
    EXPECT_EQ(allocations.load() - before, 0);
}

TEST_F(Navigation, NewWindowsAlwaysRefusedAndHandedOverOnce) {
    const char* web[] = {"http://127.0.0.1:8788/ticket", "https://203.0.113.7/promociones"};
    for (const char* address : web) {
        EXPECT_EQ(new_window_handler(parsed(address), {}), shell::NewWindowResponse::Deny);
    }
    EXPECT_EQ(opened(2), (std::vector<std::string>{web[0], web[1]}));

    // Addresses whose "open" would start a program are never handed to the system.
    const char* refused[] = {"file:///C:/Users/cajero/Descargas/programa.exe",
                             "data:text/html,hola", "javascript:alert(1)", "quillora-pos://abrir"};
    for (const char* address : refused) {
        EXPECT_EQ(new_window_handler(parsed(address), {}), shell::NewWindowResponse::Deny);
    }
    EXPECT_EQ(opened(2).size(), 2u);
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "No se pudo abrir file:///C:/Users/cajero/Descargas/programa.exe: "
                  "esquema no permitido: file",
                  "No se pudo abrir data:text/html,hola: esquema no permitido: data",
                  "No se pudo abrir javascript:alert(1): esquema no permitido: javascript",
                  "No se pudo abrir quillora-pos://abrir: esquema no permitido: quillora-pos",
              }));
}

// No program handles mailto: here, so the desktop's own failure is the one logged, once.
TEST_F(Navigation, FailedHandOverWritesOneLogLine) {
    EXPECT_EQ(new_window_handler(parsed("mailto:caja@example.com"), {}),
              shell::NewWindowResponse::Deny);
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "No se pudo abrir mailto:caja@example.com: ";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_GT(lines[0].size(), prefix.size());  // the desktop said why
    EXPECT_TRUE(opened(0).empty());
}

}  // namespace
}  // namespace quillora

// Registers a stand-in browser for http and https before anything asks GIO, and nothing for
// mailto.
int main(int argc, char** argv) {
    quillora::testing::TempDir dir;
    quillora::desktop = &dir;
    const auto root = dir.path();
    std::filesystem::create_directories(root / "data/applications");
    std::filesystem::create_directories(root / "config");
    const auto browser = root / "navegador.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '[0] %s\\n' \"$1\" >> '" +
                                  (root / "abiertos.txt").string() + "'\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::ofstream(root / "data/applications/navegador-de-prueba.desktop")
        << "[Desktop Entry]\nType=Application\nName=Navegador de prueba\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=navegador-de-prueba.desktop\n"
           "x-scheme-handler/https=navegador-de-prueba.desktop\n";
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
