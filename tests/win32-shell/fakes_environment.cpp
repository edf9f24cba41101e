// The stand-in environment and its loader: environments and web views made from the message
// loop, held back or refused as a test asks.

#include "fakes.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace fakes {

HRESULT Environment::QueryInterface(REFIID riid, void** object) {
    // A runtime older than a version answers for none of the versions after it.
    const IID later_versions[] = {
        __uuidof(ICoreWebView2Environment5), __uuidof(ICoreWebView2Environment6),
        __uuidof(ICoreWebView2Environment7), __uuidof(ICoreWebView2Environment8),
        __uuidof(ICoreWebView2Environment9)};
    for (int version = 5; version <= 9; ++version) {
        if (version > newest && object != nullptr &&
            IsEqualIID(riid, later_versions[version - 5])) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
    }
    return answer_with_older(
        riid, object,
        {__uuidof(ICoreWebView2Environment), __uuidof(ICoreWebView2Environment2),
         __uuidof(ICoreWebView2Environment3), __uuidof(ICoreWebView2Environment4),
         __uuidof(ICoreWebView2Environment5), __uuidof(ICoreWebView2Environment6),
         __uuidof(ICoreWebView2Environment7), __uuidof(ICoreWebView2Environment8)});
}

HRESULT Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    auto webview = make<WebView>();
    webview->environment = this;
    auto controller = make<Controller>(parent, webview);
    if (!released) {
        return ENDED;  // its browser process is gone
    }
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> waiting(handler);
    // ICoreWebView2Environment::CreateCoreWebView2Controller: a creation may fail, and the
    // host is to try again, from a new environment. ICoreWebView2Controller::Close: the last
    // web view's close takes its browser process down. One asked in between is refused here
    // (the invalid-state code, or 0x800700AA as WebView2Feedback #2065 reports), or, as the
    // reference allows as well, keeps that process (refused_while_ending).
    if (ending_ && refused_while_ending) {
        post([waiting, refusal = *refused_while_ending] { waiting->Invoke(refusal, nullptr); });
        return S_OK;
    }
    ending_ = false;
    controller->home = this;
    // A web view made on an environment whose browser process ended starts a new one for it.
    browser_running_ = true;
    ++creating_;
    if (hold_controllers) {
        held_.emplace_back(controller, handler);
        return S_OK;
    }
    // The completion comes later, from the message loop (ICoreWebView2Environment
    // CreateCoreWebView2Controller). An ended browser process's folder is not free for it
    // until its BrowserProcessExited has come.
    ComPtr<Environment> self(this);
    const bool in_use = folders_in_use && folders_in_use->contains(folder);
    post([self, controller, waiting, in_use] {
        --self->creating_;
        if (in_use) {
            waiting->Invoke(FOLDER_IN_USE, nullptr);
            return;
        }
        ++self->open_controllers_;
        self->controllers.push_back(controller);
        waiting->Invoke(S_OK, controller.Get());
    });
    return S_OK;
}

void Environment::complete_held_controllers() {
    for (auto& [controller, handler] : std::exchange(held_, {})) {
        --creating_;
        ++open_controllers_;
        controllers.push_back(controller);
        handler->Invoke(S_OK, controller.Get());
    }
}

shell::win32::WebView2Loader Loader::loader() {
    shell::win32::WebView2Loader result;
    result.installed_runtime = [this]() -> std::expected<std::wstring, std::string> {
        if (missing_runtime) {
            return std::unexpected(*missing_runtime);
        }
        return std::wstring(L"fake");
    };
    result.create_environment =
        [this](const std::wstring& folder,
               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) -> HRESULT {
        data_folders.push_back(folder);
        Answer answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        if (FAILED(answer.call)) {
            outcomes.push_back(answer.call);
            return answer.call;
        }
        // A folder an ended browser process still holds is in use until its
        // BrowserProcessExited ("Process-related events in WebView2").
        if (SUCCEEDED(answer.completion) && folders_in_use->contains(folder)) {
            answer.completion = FOLDER_IN_USE;
        }
        if (answer.held) {
            held_.push_back({handler, answer.completion, folder});
        } else {
            // CreateCoreWebView2EnvironmentWithOptions: the completion comes from the loop.
            ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> waiting(handler);
            post([this, waiting, completion = answer.completion, folder] {
                complete(waiting.Get(), completion, folder);
            });
        }
        return S_OK;
    };
    return result;
}

void Loader::complete(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                      HRESULT completion, const std::wstring& folder) {
    outcomes.push_back(completion);
    if (FAILED(completion)) {
        handler->Invoke(completion, nullptr);
        return;
    }
    auto environment = make<Environment>();
    environment->folder = folder;
    environment->folders_in_use = folders_in_use;
    environment->site_zooms = site_zooms;
    environments.push_back(environment);
    handler->Invoke(S_OK, environment.Get());
}

void Loader::complete_held() {
    for (auto& held : std::exchange(held_, {})) {
        complete(held.handler.Get(), held.completion, held.folder);
    }
}

std::size_t Loader::controller_count() const {
    std::size_t count = 0;
    for (const auto& environment : environments) {
        count += environment->controllers.size();
    }
    return count;
}

Controller& Loader::only_controller() const {
    settle();  // the runtime's answers so far
    Controller* only = nullptr;
    for (const auto& environment : environments) {
        for (const auto& controller : environment->controllers) {
            if (only != nullptr) {
                throw std::logic_error("expected exactly one web view, found more");
            }
            only = controller.Get();
        }
    }
    if (only == nullptr) {
        throw std::logic_error("expected exactly one web view, found none");
    }
    return *only;
}

}  // namespace fakes
