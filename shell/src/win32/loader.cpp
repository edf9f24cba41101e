// The real WebView2 loader: the SDK's WebView2Loader.dll from the executable's own folder.

#include "loader.hpp"

#include <mutex>
#include <string>

#include "com.hpp"
#include "system.hpp"

namespace shell::win32 {
namespace {

using VersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CreateFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

constexpr const wchar_t* LOADER_DLL = L"WebView2Loader.dll";

// An empty `error` is the sign that both entry points are usable. Test it before calling either,
// since a failure can leave one pointer set and the other null.
struct LoaderDll {
    HMODULE module = nullptr;
    VersionFunction version = nullptr;
    CreateFunction create = nullptr;
    std::string error;
};

// Gives null when the DLL doesn't export the name. Nothing checks that Function matches the
// export's real signature and calling convention; the caller must get that right.
template <class Function>
Function entry_point(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Loaded once and kept for the life of the process. By full path only: the DLL travels with
// the program, and a search of the usual folders could pick up someone else's copy.
const LoaderDll& loader_dll() {
    // A failure is kept too: call_once doesn't run again after a normal return, so later calls see
    // the same error until the process restarts.
    static LoaderDll dll;
    static std::once_flag once;
    std::call_once(once, [] {
        auto folder = executable_folder();
        if (!folder) {
            dll.error = folder.error();
            return;
        }
        const std::wstring path = *folder + L"\\" + LOADER_DLL;
        // With this flag the DLL's own dependencies are searched for from its folder instead of
        // the executable's; it requires an absolute path.
        dll.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (dll.module == nullptr) {
            dll.error =
                "no se pudo cargar " + narrow(path) + ": " + win32_error_text(GetLastError());
            return;
        }
        dll.version = entry_point<VersionFunction>(dll.module,
                                                   "GetAvailableCoreWebView2BrowserVersionString");
        dll.create =
            entry_point<CreateFunction>(dll.module, "CreateCoreWebView2EnvironmentWithOptions");
        if (dll.version == nullptr || dll.create == nullptr) {
            dll.error = narrow(path) + " no es el cargador de WebView2 que se esperaba";
        }
    });
    return dll;
}

}  // namespace

// Building the loader touches no DLL. Loading happens when either function is first called, and
// both share the one loaded copy.
WebView2Loader sdk_loader() {
    WebView2Loader loader;
    loader.installed_runtime = []() -> std::expected<std::wstring, std::string> {
        const LoaderDll& dll = loader_dll();
        if (!dll.error.empty()) {
            return std::unexpected(dll.error);
        }
        CoString version;
        // A null folder asks for the runtime installed on the machine, not a fixed version shipped
        // in a folder.
        const HRESULT hr = dll.version(nullptr, version.out());
        if (FAILED(hr) || version.view().empty()) {
            return std::unexpected(
                "no está instalado Microsoft Edge WebView2 Runtime, que hace falta para mostrar "
                "la ventana; instálelo y vuelva a abrir el programa (" +
                hresult_text(hr) + ")");
        }
        return std::wstring(version.view());
    };
    loader.create_environment =
        [](const std::wstring& user_data_folder,
           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) -> HRESULT {
        const LoaderDll& dll = loader_dll();
        if (!dll.error.empty()) {
            // An HRESULT can't carry the stored text, so this path gives a general code;
            // installed_runtime returns the full message. The handler isn't called in this case.
            return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        }
        return dll.create(nullptr, user_data_folder.c_str(), nullptr, handler);
    };
    return loader;
}

// Returns a changeable reference, so an assignment affects every later caller. Only the first
// initialization is thread-safe; replacing the loader isn't synchronized.
WebView2Loader& webview2_loader() {
    static WebView2Loader loader = sdk_loader();
    return loader;
}

}  // namespace shell::win32
