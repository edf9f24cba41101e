// External-scheme launches, permission requests and work kept out of WebView2's events.
//
// WebView2 raises LaunchingExternalUriScheme for a navigation, from the page or a frame in it,
// to a scheme that another program of the system handles (mailto:, ms-settings:, …); left
// alone, it asks the user in a dialog of its own and then starts that program with the whole
// address. Here every such launch is cancelled and its address put to the window's navigation
// hook, which hands over what may be handed over, cleaned. The runtime raises NavigationStarting
// for the same navigation as well, so the two remember the last such address they put to the
// hook, and the second of the pair does not ask again.
//
// Permission requests go to the window's permission hook (refused without one), and the answer
// is never kept in the profile: the next request is asked again.

#include "page_policy_win32.hpp"

#include <string>

#include "../app_impl.hpp"
#include "system.hpp"

namespace shell::win32 {
namespace {

// Both events of one navigation come within this time of each other.
constexpr unsigned long long SAME_NAVIGATION_MS = 2000;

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

// Set when the first window's web view is wired; the same for every window.
void install_poster() {
    after_event_poster = post_after_event;
}

// The runtime loads the web's own addresses itself and never launches a program for them: only
// other schemes can raise both events for one navigation. A web address asked again soon (our
// error page right after its failed load, a reload) is a navigation of its own.
bool web_address(std::wstring_view uri) {
    auto starts = [uri](std::wstring_view scheme) {
        return uri.size() >= scheme.size() &&
               CompareStringOrdinal(uri.data(), static_cast<int>(scheme.size()), scheme.data(),
                                    static_cast<int>(scheme.size()), TRUE) == CSTR_EQUAL;
    };
    return starts(L"http:") || starts(L"https:");
}

bool recently_asked(const WindowRecord& record, std::wstring_view uri) {
    return !record.external_asked.empty() && record.external_asked == uri &&
           GetTickCount64() - record.external_asked_at < SAME_NAVIGATION_MS;
}

void note_asked(WindowRecord& record, std::wstring_view uri) {
    record.external_asked = std::wstring(uri);
    record.external_asked_at = GetTickCount64();
}

HRESULT on_launching_external(WindowRecord& record,
                              ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
    // Never the runtime's own dialog or launch, whatever happens below.
    const HRESULT cancelled = args->put_Cancel(TRUE);
    CoString uri;
    if (FAILED(cancelled) || FAILED(args->get_Uri(uri.out())) || uri.get() == nullptr) {
        return FAILED(cancelled) ? cancelled : S_OK;
    }
    if (recently_asked(record, uri.view())) {
        record.external_asked.clear();  // NavigationStarting asked already
        return S_OK;
    }
    note_asked(record, uri.view());
    if (!record.navigation) {
        return S_OK;
    }
    if (auto target = url::parse(narrow(uri.view()))) {
        record.navigation(*target);  // the page stays whatever it answers: the launch is off
    }
    return S_OK;
}

std::string kind_name(COREWEBVIEW2_PERMISSION_KIND kind) {
    switch (kind) {
        case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
            return "microphone";
        case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
            return "camera";
        case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
            return "geolocation";
        case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
            return "notifications";
        case COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS:
            return "other-sensors";
        case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ:
            return "clipboard-read";
        case COREWEBVIEW2_PERMISSION_KIND_MULTIPLE_AUTOMATIC_DOWNLOADS:
            return "multiple-automatic-downloads";
        case COREWEBVIEW2_PERMISSION_KIND_FILE_READ_WRITE:
            return "file-read-write";
        case COREWEBVIEW2_PERMISSION_KIND_AUTOPLAY:
            return "autoplay";
        case COREWEBVIEW2_PERMISSION_KIND_LOCAL_FONTS:
            return "local-fonts";
        case COREWEBVIEW2_PERMISSION_KIND_MIDI_SYSTEM_EXCLUSIVE_MESSAGES:
            return "midi-system-exclusive-messages";
        case COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT:
            return "window-management";
        default:
            return "unknown-" + std::to_string(static_cast<int>(kind));
    }
}

HRESULT on_permission_requested(WindowRecord& record,
                                ICoreWebView2PermissionRequestedEventArgs* args) {
    // Not kept in the profile, where the runtime would answer later requests on its own.
    ComPtr<ICoreWebView2PermissionRequestedEventArgs3> not_saved;
    if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&not_saved))) && not_saved) {
        not_saved->put_SavesInProfile(FALSE);
    }
    PermissionRequest request;
    COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    args->get_PermissionKind(&kind);
    request.kind = kind_name(kind);
    CoString uri;
    if (SUCCEEDED(args->get_Uri(uri.out())) && uri.get() != nullptr) {
        if (auto asked = url::parse(narrow(uri.view()))) {
            request.origin = asked->origin();
        }
    }
    const bool granted = record.permission && record.permission(request);
    return args->put_State(granted ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                   : COREWEBVIEW2_PERMISSION_STATE_DENY);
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

bool launched_just_now(WindowRecord& record, std::wstring_view uri) {
    if (web_address(uri) || !recently_asked(record, uri)) {
        return false;
    }
    record.external_asked.clear();
    return true;
}

void note_navigation_asked(WindowRecord& record, std::wstring_view uri) {
    if (web_address(uri)) {
        return;
    }
    note_asked(record, uri);
}

HRESULT wire_page_policy(const std::weak_ptr<void>& alive, WindowRecord& record) {
    install_poster();
    const HWND hwnd = record.hwnd;
    ComPtr<ICoreWebView2_18> launches;
    HRESULT hr = record.webview.As(&launches);
    if (FAILED(hr) || !launches) {
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    EventRegistrationToken token{};
    hr = launches->add_LaunchingExternalUriScheme(
        make_handler<ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
            [alive, hwnd](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
                WindowRecord* record = live_record(alive, hwnd);
                if (record == nullptr) {
                    return args->put_Cancel(TRUE);
                }
                EventScope scope(hwnd);
                return on_launching_external(*record, args);
            })
            .Get(),
        &token);
    if (FAILED(hr)) {
        return hr;
    }
    return record.webview->add_PermissionRequested(
        make_handler<ICoreWebView2PermissionRequestedEventHandler>(
            [alive, hwnd](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                WindowRecord* record = live_record(alive, hwnd);
                if (record == nullptr) {
                    return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                }
                EventScope scope(hwnd);
                return on_permission_requested(*record, args);
            })
            .Get(),
        &token);
}

}  // namespace shell::win32
