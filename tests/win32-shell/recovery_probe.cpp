// The launcher as a cashier starts it (its own entry on the win32 shell, fake WebView2 objects in
// place of the runtime), whose page process then ends three times in a row: each time once the
// launcher's answer to the time before has reached the web view. What the web view was told to
// load, and what it would be served in place of the last address, go to recovery-record.txt and
// recovery-page.html beside the program; then the window is closed.

#include <filesystem>
#include <fstream>

#include "fakes.hpp"
#include "startup.hpp"

namespace {

fakes::Loader fake;
int ends = 0;

std::filesystem::path beside_program(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / name;
}

void record_and_close(fakes::WebView& webview) {
    std::ofstream record(beside_program(L"recovery-record.txt"), std::ios::binary);
    for (const auto& address : webview.navigations) {
        record << "navigate " << shell::win32::narrow(address) << "\n";
    }
    // What the web view was answered for the last navigation, as it loaded.
    const auto& served = webview.loads.back().served;
    record << "served " << (served ? served->status : 0) << "\n";
    if (served) {
        std::ofstream(beside_program(L"recovery-page.html"), std::ios::binary)
            .write(reinterpret_cast<const char*>(served->body.data()),
                   static_cast<std::streamsize>(served->body.size()));
    }
    record.close();
    PostMessageW(FindWindowW(L"ShellWebViewWindow", L"Quillora Local"), WM_CLOSE, 0, 0);
}

void CALLBACK tick(HWND, UINT, UINT_PTR timer, DWORD) {
    // Looked up without settling: this runs from the loop itself.
    if (fake.controller_count() == 0) {
        return;
    }
    auto& webview = *fake.environments.front()->controllers.front()->webview.Get();
    // The start address, then one load for each end before this one, each loaded by now.
    if (webview.navigations.size() < static_cast<std::size_t>(ends) + 1 || webview.loads.empty() ||
        !webview.loads.back().completed) {
        return;
    }
    if (ends == 3) {
        KillTimer(nullptr, timer);
        record_and_close(webview);
        return;
    }
    ++ends;
    webview.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
}

}  // namespace

int main() {
    shell::win32::webview2_loader() = fake.loader();
    SetTimer(nullptr, 0, 100, tick);
    return quillora::entry();
}
