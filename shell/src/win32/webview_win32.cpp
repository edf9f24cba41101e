// The web view of a win32 window: WebView2's environment (one shared by the windows when it was
// started ahead of them, else one per window) and controller, created one after the other
// through completion handlers, then the window's features attached to it from one table: its
// settings, navigation policy, the application origin and the command bridge, the context
// menu, printing, downloads, the page's trouble and failed loads, zoom and the window's keys.

#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include <shell/commands.hpp>

#include "../app_impl.hpp"
#include "../app_origin.hpp"
#include "../bridge.hpp"
#include "../call_limits.hpp"
#include "backend.hpp"
#include "loader.hpp"
#include "system.hpp"

namespace shell::win32 {

// The window a handler belongs to, if both it and its application are still there.
WindowRecord* live_record(const std::weak_ptr<void>& backend, HWND hwnd) {
    auto alive = backend.lock();
    if (!alive) {
        return nullptr;
    }
    WindowRecord* record = static_cast<Backend*>(alive.get())->find(hwnd);
    return record != nullptr && !record->closing ? record : nullptr;
}

std::weak_ptr<void> backend_handle(const WindowRecord& record) {
    return record.backend->app->impl().backend;
}

namespace {

thread_local HWND event_window = nullptr;

bool post_after_event(std::function<void()>& work) {
    if (event_window == nullptr) {
        return false;
    }
    auto* held = new std::function<void()>(std::move(work));
    if (!PostMessageW(event_window, WM_SHELL_AFTER_EVENT, 0, reinterpret_cast<LPARAM>(held))) {
        work = std::move(*held);
        delete held;
        return false;
    }
    return true;
}

}  // namespace

EventScope::EventScope(HWND hwnd) : previous_(event_window) {
    event_window = hwnd;
}

EventScope::~EventScope() {
    event_window = previous_;
}

void post_to_window(HWND hwnd, std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    if (!PostMessageW(hwnd, WM_SHELL_AFTER_EVENT, 0, reinterpret_cast<LPARAM>(held))) {
        run_posted(reinterpret_cast<LPARAM>(held));
    }
}

void run_posted(LPARAM lparam) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    if (work && *work) {
        (*work)();
    }
}

std::string webview_failure(const std::string& what, HRESULT hr) {
    return "No se pudo crear la vista web (" + what + "): " + hresult_text(hr);
}

namespace {

using json = nlohmann::json;

// A web view that cannot be made (or not made safe) leaves an empty window behind: the user is
// told why, and the window closes, which ends the application with the status of a failed
// window. Both happen from the message loop, after the web view's handler that found the
// failure has returned: a message box inside it would run a modal loop there.
void give_up(HWND hwnd, const AppConfiguration& config, const std::string& text) {
    const std::string title = config.identity.name;
    post_to_window(hwnd, [hwnd, title, text] {
        report_fatal(title, text);
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    if (auto* record = reinterpret_cast<WindowRecord*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
        record->backend->exit_status = FATAL_EXIT_STATUS;
    }
}

void give_up(HWND hwnd, const AppConfiguration& config, const std::string& what, HRESULT hr) {
    give_up(hwnd, config, webview_failure(what, hr));
}

// Making the environment or the controller failed: tried again while the window is getting a
// new web view after its browser process ended (page_recovery_win32.cpp), else the end.
void creation_failed(WindowRecord& record, const std::string& what, HRESULT hr) {
    if (!restart_failed(record, what, hr)) {
        give_up(record.hwnd, record.backend->app->config(), what, hr);
    }
}

}  // namespace

void tell(const WindowRecord& record, const std::string& line) {
    record.backend->app->impl().tell(line);
}

namespace {

std::optional<url::Url> parsed(std::wstring_view address) {
    auto target = url::parse(narrow(address));
    if (!target) {
        return std::nullopt;
    }
    return std::move(*target);
}

HRESULT on_web_resource_requested(const AppConfiguration& config,
                                  ICoreWebView2Environment* environment,
                                  ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoString uri;
    if (FAILED(args->get_Request(&request)) || !request || FAILED(request->get_Uri(uri.out()))) {
        return S_OK;
    }
    auto target = parsed(uri.view());
    // The filter is a wildcard pattern; only the origin itself is ours to answer.
    if (!target || !is_app_page(target->href())) {
        return S_OK;
    }
    auto packed = packed_response(config, target->path());
    if (!packed) {
        return S_OK;
    }
    ComPtr<IStream> body;
    body.Attach(SHCreateMemStream(packed->body.data(), static_cast<UINT>(packed->body.size())));
    if (!body) {
        return E_OUTOFMEMORY;
    }
    std::string headers;
    for (const auto& [name, value] : packed->headers) {
        if (!headers.empty()) {
            headers += "\r\n";
        }
        headers += name + ": " + value;
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    const HRESULT hr = environment->CreateWebResourceResponse(body.Get(), 200, L"OK",
                                                              widen(headers).c_str(), &response);
    if (FAILED(hr)) {
        return hr;
    }
    return args->put_Response(response.Get());
}

HRESULT on_web_message(CommandBridge& bridge, WindowRecord& record, ICoreWebView2* sender,
                       ICoreWebView2WebMessageReceivedEventArgs* args) {
    const std::string& label = record.label;
    CoString message;
    if (FAILED(args->get_WebMessageAsJson(message.out())) || message.get() == nullptr) {
        return S_OK;
    }
    // Who sent it is the web view's word, never the message's own.
    CoString source;
    if (FAILED(args->get_Source(source.out()))) {
        return S_OK;
    }
    // A print carries the page's document, and has a bound of its own.
    if (take_print_message(record, message.view(), source.view())) {
        return S_OK;
    }
    // Measured before it is converted or parsed: every UTF-16 unit is at least a byte of the
    // call's text, so a longer message cannot be a call and is dropped unread.
    if (message.view().size() > MAX_CALL_BYTES) {
        return S_OK;
    }
    const CallerFrame caller{label, narrow(source.view()), 0};
    const json reply = bridge.handle_call(caller, narrow(message.view()));
    const std::string answer =
        json{{"shell:reply", reply}}.dump(-1, ' ', false, json::error_handler_t::replace);
    // The answer goes back to the web view that asked, and to no other.
    return sender->PostWebMessageAsJson(widen(answer).c_str());
}

// The application origin's pages and the command bridge: both must be in place, or the web view
// is not used (the failure comes back).
HRESULT subscribe_origin(WindowRecord& record) {
    Backend& backend = *record.backend;
    App& app = *backend.app;
    const std::weak_ptr<void> alive = app.impl().backend;
    const HWND hwnd = record.hwnd;
    ICoreWebView2* webview = record.webview.Get();
    EventRegistrationToken token{};

    // The application origin's requests from every source (the page, its frames, its workers);
    // a runtime that predates the source kinds gets the page's and its frames' documents.
    HRESULT hr = change_resource_filter(webview, FilterChange::Add, widen(app_url("/*")),
                                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
    if (FAILED(hr)) {
        return hr;
    }
    hr = webview->add_WebResourceRequested(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
            [alive, hwnd](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                WindowRecord* record = live_record(alive, hwnd);
                if (record == nullptr || !record->environment) {
                    return S_OK;
                }
                Backend& owner = *record->backend;
                return on_web_resource_requested(owner.app->config(), record->environment.Get(),
                                                 args);
            })
            .Get(),
        &token);
    if (FAILED(hr)) {
        return hr;
    }

    CommandBridge& bridge = command_bridge(app, backend);
    return webview->add_WebMessageReceived(
        make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
            [alive, hwnd, &bridge](ICoreWebView2* sender,
                                   ICoreWebView2WebMessageReceivedEventArgs* args) {
                WindowRecord* record = live_record(alive, hwnd);
                if (record == nullptr || sender == nullptr) {
                    return S_OK;
                }
                return on_web_message(bridge, *record, sender, args);
            })
            .Get(),
        &token);
}

std::expected<void, std::string> attach_origin(WindowRecord& record) {
    if (const HRESULT hr = subscribe_origin(record); FAILED(hr)) {
        return std::unexpected(webview_failure("eventos", hr));
    }
    return {};
}

const WindowFeature origin_feature{"origin", true, attach_origin};

// Every feature of a window, attached in this order to each web view it gets. The required
// ones keep a shared till safe; the rest keep the page working.
const WindowFeature* const FEATURES[] = {
    &settings_feature,  // before anything loads, so the first page already runs under it
    &navigation_feature, &origin_feature, &menu_feature, &print_feature,   &downloads_feature,
    &page_feature,       &zoom_feature,   &keys_feature, &loading_feature,
};

std::expected<void, std::string> attach_all(WindowRecord& record) {
    // Set with the first web view; the same for every window.
    after_event_poster = post_after_event;
    std::vector<WindowFeature> table;
    for (const WindowFeature* feature : FEATURES) {
        table.push_back(*feature);
    }
    return attach_features<WindowRecord>(table, record, [&record](const std::string& lines) {
        // One line of the log per subscription that failed.
        std::size_t start = 0;
        while (start <= lines.size()) {
            const std::size_t end = std::min(lines.find('\n', start), lines.size());
            tell(record, lines.substr(start, end - start));
            start = end + 1;
        }
    });
}

}  // namespace

// The web view of a window on an environment that exists: the controller comes through a
// handler, then the page's events are wired and the start address is loaded.
void create_controller(App& app, WindowRecord& record, ICoreWebView2Environment* environment) {
    const HWND hwnd = record.hwnd;
    auto current = record_of_this_webview(app.impl().backend, record);
    auto on_controller = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [current, hwnd](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
            WindowRecord* record = current();
            if (record == nullptr) {
                // The window went while the web view was being made, or another web view
                // has been asked for since.
                if (controller != nullptr) {
                    controller->Close();
                }
                return S_OK;
            }
            Backend& backend = *record->backend;
            if (FAILED(hr) || controller == nullptr) {
                creation_failed(*record, "controlador", FAILED(hr) ? hr : E_POINTER);
                return S_OK;
            }
            record->controller = controller;
            if (FAILED(hr = controller->get_CoreWebView2(&record->webview)) || !record->webview) {
                creation_failed(*record, "CoreWebView2", FAILED(hr) ? hr : E_POINTER);
                return S_OK;
            }
            // No page is shown without the policy that keeps a shared till safe (its settings,
            // its events, its cut-down menu): a web view that refuses any of it goes unused.
            // What keeps the page working rather than safe says so in the log when it cannot
            // be had, and the window goes on without it.
            if (auto attached = attach_all(*record); !attached) {
                record->close_webview();
                give_up(hwnd, backend.app->config(), attached.error());
                return S_OK;
            }
            record->fit_webview();
            controller->put_IsVisible(TRUE);
            // The window had the focus before its web view existed (or while another one was
            // replaced): WM_SETFOCUS will not come again, so the page takes it now.
            record->focus_webview();
            if (record->replacing) {
                webview_replaced(*record);
                return S_OK;
            }
            return record->webview->Navigate(widen(record->start_address).c_str());
        });
    record.environment = environment;
    const HRESULT hr = environment->CreateCoreWebView2Controller(hwnd, on_controller.Get());
    if (FAILED(hr)) {
        creation_failed(record, "controlador", hr);
    }
}

// An environment made for one window alone, when none is shared.
HRESULT change_resource_filter(ICoreWebView2* webview, FilterChange change,
                               const std::wstring& pattern,
                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                               COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources) {
    ComPtr<ICoreWebView2_22> with_sources;
    if (SUCCEEDED(webview->QueryInterface(IID_PPV_ARGS(&with_sources))) && with_sources) {
        if (change == FilterChange::Add) {
            return with_sources->AddWebResourceRequestedFilterWithRequestSourceKinds(
                pattern.c_str(), context, sources);
        }
        return with_sources->RemoveWebResourceRequestedFilterWithRequestSourceKinds(
            pattern.c_str(), context, sources);
    }
    if (change == FilterChange::Add) {
        return webview->AddWebResourceRequestedFilter(pattern.c_str(), context);
    }
    return webview->RemoveWebResourceRequestedFilter(pattern.c_str(), context);
}

void create_own_environment(App& app, WindowRecord& record) {
    const std::weak_ptr<void> alive = app.impl().backend;
    const HWND hwnd = record.hwnd;
    auto current = record_of_this_webview(alive, record);
    auto on_environment = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [alive, current](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
            WindowRecord* record = current();
            if (record == nullptr) {
                return S_OK;
            }
            Backend& backend = *record->backend;
            if (FAILED(hr) || environment == nullptr) {
                creation_failed(*record, "entorno", FAILED(hr) ? hr : E_POINTER);
                return S_OK;
            }
            // What keeps the page working: said in the log, and the window goes on.
            if (const HRESULT watched = watch_browser_process(alive, environment);
                FAILED(watched)) {
                tell(*record, browser_watch_failed_text(watched));
            }
            create_controller(*backend.app, *record, environment);
            return S_OK;
        });
    const auto folder = web_data_folder(app.config());
    if (!folder) {
        give_up(hwnd, app.config(), "No se pudo crear la vista web (entorno): " + folder.error());
        return;
    }
    const HRESULT hr = webview2_loader().create_environment(*folder, on_environment.Get());
    if (FAILED(hr)) {
        creation_failed(record, "entorno", hr);
    }
}

namespace {

// The shared environment is here, or will never be: the windows that waited for it go on,
// each on it or, when it failed, on an environment of its own as if none had been started.
void shared_environment_arrived(const std::weak_ptr<void>& alive, Backend& backend, HRESULT hr,
                                ICoreWebView2Environment* environment) {
    if (backend.shared_state != Backend::SharedEnvironment::Pending) {
        return;  // let go of already, as the run ended
    }
    HRESULT watch_failure = S_OK;
    if (SUCCEEDED(hr) && environment != nullptr) {
        backend.shared_state = Backend::SharedEnvironment::Ready;
        backend.shared_environment = environment;
        watch_failure = watch_browser_process(alive, environment);
    } else {
        backend.shared_state = Backend::SharedEnvironment::Failed;
    }
    const std::vector<HWND> waiting = std::exchange(backend.waiting_for_environment, {});
    for (const HWND hwnd : waiting) {
        WindowRecord* record = live_record(alive, hwnd);
        if (record == nullptr) {
            continue;  // closed while it waited: it gets no web view
        }
        if (FAILED(watch_failure)) {
            tell(*record, browser_watch_failed_text(watch_failure));
        }
        if (backend.shared_environment) {
            create_controller(*backend.app, *record, backend.shared_environment.Get());
        } else {
            create_own_environment(*backend.app, *record);
        }
    }
}

}  // namespace

void start_shared_environment(App& app, Backend& backend) {
    // Once, and only ahead of the windows: a window that exists made its own already.
    if (backend.shared_state != Backend::SharedEnvironment::NotStarted ||
        !backend.windows.empty()) {
        return;
    }
    backend.app = &app;
    const std::weak_ptr<void> alive = app.impl().backend;
    auto on_environment = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [alive](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
            auto owner = alive.lock();
            if (owner) {
                shared_environment_arrived(alive, *static_cast<Backend*>(owner.get()), hr,
                                           environment);
            }
            return S_OK;
        });
    const auto folder = web_data_folder(app.config());
    if (!folder) {
        // Each window then tries on its own, and says why it cannot.
        backend.shared_state = Backend::SharedEnvironment::Failed;
        return;
    }
    backend.shared_state = Backend::SharedEnvironment::Pending;
    const HRESULT hr = webview2_loader().create_environment(*folder, on_environment.Get());
    if (FAILED(hr) && backend.shared_state == Backend::SharedEnvironment::Pending) {
        // Nothing is reported here: each window makes its own environment, as it would have
        // without this, and says why if that fails as well.
        backend.shared_state = Backend::SharedEnvironment::Failed;
    }
}

void release_shared_environment(Backend& backend) {
    backend.shared_state = Backend::SharedEnvironment::NotStarted;
    backend.shared_environment.Reset();
    backend.waiting_for_environment.clear();
}

void start_webview(App& app, WindowRecord& record) {
    Backend& backend = *record.backend;
    switch (backend.shared_state) {
        case Backend::SharedEnvironment::Ready:
            create_controller(app, record, backend.shared_environment.Get());
            return;
        case Backend::SharedEnvironment::Pending:
            backend.waiting_for_environment.push_back(record.hwnd);
            return;
        case Backend::SharedEnvironment::NotStarted:
        case Backend::SharedEnvironment::Failed:
            create_own_environment(app, record);
            return;
    }
}

}  // namespace shell::win32
