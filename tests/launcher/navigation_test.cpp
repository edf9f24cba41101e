// The navigation policy against the real URL parser, the real launcher log and the desktop's
// real "open" (GIO), with a stand-in program registered as the handler of every scheme these
// tests send and of any file, so that whatever is handed to the system is recorded.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>

#include <os/os.hpp>

#include "navigation.hpp"
#include "stand_in_desktop.hpp"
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

// Set before GIO first looks at the desktop's applications (in main), kept for the whole run.
testing::TempDir* desktop = nullptr;

std::filesystem::path opened_file() {
    return desktop->path() / "abiertos.txt";
}

// A real file of a type the stand-in handles, as a page could link to a downloaded program.
std::filesystem::path downloaded_program() {
    return desktop->path() / "Descargas" / "programa.exe";
}

// Every address the test browser received so far, sorted. GIO starts each handler and returns
// without waiting for it, so they may finish in any order: the record is read once it holds at
// least the addresses the test expects (a minute at most) and no stand-in is running, so that
// one handed over beyond them shows too.
std::vector<std::string> opened(std::size_t at_least = 0) {
    for (int i = 0; i < 6000 && testing::log_messages(opened_file()).size() < at_least; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    testing::wait_for_stand_ins(desktop->path());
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
        {"https://127.0.0.2:8443/docs", false, "https://127.0.0.2:8443/docs"},
        {"https://127.0.0.2", false, "https://127.0.0.2/"},
        {"http://127.0.0.1:8788@127.0.0.2/", false, "http://127.0.0.1:8788@127.0.0.2/"},
        {"http://localhost.invalid/", false, "http://localhost.invalid/"},
        {"http://127.0.0.1.invalid/", false, "http://127.0.0.1.invalid/"},
        {"http://localhost./", false, "http://localhost./"},
        {"file:///C:/reportes/cierre.pdf", true, nullptr},
        {"about:blank", true, nullptr},
        {"data:text/html,hola", true, nullptr},
        {"blob:http://127.0.0.1:8788/1b2c", true, nullptr},
        {"javascript:void(0)", true, nullptr},
        // Other programs' schemes never start from the page itself: they go through the
        // hand-over, which opens a cleaned mail address and refuses the rest.
        {"mailto:caja@localhost", false, "mailto:caja@localhost"},
        {"mailto:caja@localhost?attach=/home/cajero/ventas.db&subject=Cierre#x", false,
         "mailto:caja@localhost?subject=Cierre"},
        {"ms-settings:privacy", false, nullptr},
        {"search-ms:query=ventas", false, nullptr},
        {"app://localhost/", false, nullptr},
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
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "No se pudo abrir ms-settings:privacy: esquema no permitido: ms-settings",
                         "No se pudo abrir search-ms:query=ventas: esquema no permitido: search-ms",
                         "No se pudo abrir app://localhost/: esquema no permitido: app",
                     }));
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

// Faults caught: an address handed over twice, not at all, or with mail fields that could
// attach a local file; and a refused scheme (file:, data:, javascript:, a program's own) handed
// over all the same, which the stand-in, registered for each of them, would record.
TEST_F(Navigation, NewWindowsAlwaysRefusedAndHandedOverOnce) {
    struct Case {
        const char* address;
        const char* handed_over;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8788/ticket", "http://127.0.0.1:8788/ticket"},
        {"https://127.0.0.2/promociones", "https://127.0.0.2/promociones"},
        {"mailto:caja@localhost", "mailto:caja@localhost"},
        // A mail keeps its recipient and the subject, body, cc and bcc fields, whatever their
        // letter case, in their order and as written; every other field and the fragment go.
        {"mailto:caja@localhost?subject=Cierre%20de%20caja&body=Total%3A%2010&cc=jefe@localhost"
         "&bcc=archivo@localhost",
         "mailto:caja@localhost?subject=Cierre%20de%20caja&body=Total%3A%2010&cc=jefe@localhost"
         "&bcc=archivo@localhost"},
        {"mailto:caja@localhost?attach=/home/cajero/ventas.db&Subject=Hola&attachment=file:///etc/"
         "shadow&BODY=x&to=otro@localhost&in-reply-to=1&cc=a@localhost&cc=b@localhost#adjunto",
         "mailto:caja@localhost?Subject=Hola&BODY=x&cc=a@localhost&cc=b@localhost"},
        {"mailto:?attach=%2Fetc%2Fpasswd&&subjectx=1&=cc&cc", "mailto:?cc"},
        {"mailto:caja@localhost?attach=/home/cajero/ventas.db", "mailto:caja@localhost"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(new_window_handler(parsed(c.address), {}), shell::NewWindowResponse::Deny)
            << c.address;
        expected.push_back(c.handed_over);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened(expected.size()), expected);

    // Addresses whose "open" would start a program are never handed to the system.
    std::filesystem::create_directories(downloaded_program().parent_path());
    std::ofstream(downloaded_program()) << "MZ";
    const std::string real_file = "file://" + downloaded_program().string();
    const std::string refused[] = {"file:///C:/Users/cajero/Descargas/programa.exe", real_file,
                                   "data:text/html,hola", "javascript:alert(1)",
                                   "quillora-pos://abrir"};
    for (const std::string& address : refused) {
        EXPECT_EQ(new_window_handler(parsed(address), {}), shell::NewWindowResponse::Deny);
    }
    EXPECT_EQ(opened(expected.size()), expected);
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "No se pudo abrir file:///C:/Users/cajero/Descargas/programa.exe: "
                  "esquema no permitido: file",
                  "No se pudo abrir " + real_file + ": esquema no permitido: file",
                  "No se pudo abrir data:text/html,hola: esquema no permitido: data",
                  "No se pudo abrir javascript:alert(1): esquema no permitido: javascript",
                  "No se pudo abrir quillora-pos://abrir: esquema no permitido: quillora-pos",
              }));
}

TEST_F(Navigation, WindowsNoUserAskedForAreRefusedLoggedAndNotHandedOver) {
    shell::WindowFeatures scripted;
    scripted.user_initiated = false;
    EXPECT_EQ(new_window_handler(parsed("http://127.0.0.2/promociones"), scripted),
              shell::NewWindowResponse::Deny);
    EXPECT_EQ(new_window_handler(parsed("mailto:caja@localhost"), scripted),
              shell::NewWindowResponse::Deny);
    EXPECT_EQ(opened(), std::vector<std::string>{});
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Ventana emergente rechazada (sin acción del usuario): "
                         "http://127.0.0.2/promociones",
                         "Ventana emergente rechazada (sin acción del usuario): "
                         "mailto:caja@localhost",
                     }));
}

// The browser a link is handed to gets the environment the program was given: the switches set
// here for the web engine's processes alone stay out, a value the program was given stays.
TEST_F(Navigation, TheBrowserGetsTheProgramsEnvironmentWithoutTheEnginesSwitches) {
    testing::ScopedEnv given("WEBKIT_DISABLE_DMABUF_RENDERER", "dado");
    os::set_env_for_own_libraries("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    os::set_env_for_own_libraries("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    ASSERT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");

    EXPECT_EQ(new_window_handler(parsed("http://127.0.0.2/ayuda"), {}),
              shell::NewWindowResponse::Deny);
    EXPECT_EQ(opened(1), std::vector<std::string>{"http://127.0.0.2/ayuda"});
    std::vector<std::string> compositing;
    std::vector<std::string> dmabuf;
    std::ifstream environment(testing::stand_in_environment_file(desktop->path()));
    for (std::string line; std::getline(environment, line);) {
        if (line.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=")) {
            compositing.push_back(line);
        } else if (line.starts_with("WEBKIT_DISABLE_DMABUF_RENDERER=")) {
            dmabuf.push_back(line);
        }
    }
    // Slip caught: the browser's launch started with this process's environment as it stands.
    EXPECT_EQ(compositing, std::vector<std::string>{});
    EXPECT_EQ(dmabuf, std::vector<std::string>{"WEBKIT_DISABLE_DMABUF_RENDERER=dado"});
    ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}

TEST_F(Navigation, EveryPermissionIsRefusedWithOneLogLine) {
    EXPECT_FALSE(permission_handler({"geolocation", "http://127.0.0.1:8788"}));
    EXPECT_FALSE(permission_handler({"clipboard-read", ""}));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Permiso denegado: geolocation (http://127.0.0.1:8788)",
                         "Permiso denegado: clipboard-read",
                     }));
}

}  // namespace
}  // namespace quillora

// Registers the stand-in before anything asks GIO.
int main(int argc, char** argv) {
    quillora::testing::TempDir dir;
    quillora::desktop = &dir;
    // Every scheme the tests send, and the type GIO gives a file it has no description of.
    quillora::testing::set_up_stand_in_desktop(
        dir.path(), quillora::opened_file(),
        {"http", "https", "mailto", "file", "data", "javascript", "quillora-pos", "ms-settings",
         "search-ms", "app"},
        {"application/octet-stream"});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
