// Where a window's page may go, on WebView2: the main frame's navigations, requests for new
// windows, launches of other programs' schemes and permission requests, each put to the
// window's navigation handler. Every one of these subscriptions must be in place, or the web
// view is not used.
//
// Only the main frame's navigations are put to the handler: frames inside the page raise
// FrameNavigationStarting, which is left alone, since an embedded frame must never send the user
// to the browser. This shell never opens a second web view: a new-window request is answered
// here, with no window.
//
// WebView2 raises LaunchingExternalUriScheme for a navigation, from the page or a frame in it,
// to a scheme that another program of the system handles (mailto:, ms-settings:, …); left
// alone, it asks the user in a dialog of its own and then starts that program with the whole
// address. Here every such launch is cancelled and its address put to the window's navigation
// handler, which hands over what may be handed over, cleaned. For a navigation of the main frame
// the runtime raises LaunchingExternalUriScheme only after a NavigationStarting that was let
// through: the handler said yes to that address already, so the launch is cancelled without
// asking it again. NavigationStarting itself always asks: the runtime raises it for our own
// Navigate and Reload, for F5 and for the page's reloads too, and none of those is ever
// dropped for having come soon after another.
//
// Permission requests go to the window's navigation handler (refused without one), and the
// answer is never kept in the profile: the next request is asked again.

#include <optional>
#include <string>

#include "backend.hpp"
#include "system.hpp"

namespace shell::win32 {
namespace {

// The address of the last main-frame navigation the handler let through. For a scheme of
// another program the runtime raises LaunchingExternalUriScheme only after such a
// NavigationStarting: that launch was decided already and is not put to the handler again.
struct AllowedNavigation {
    std::wstring address;
};

std::optional<url::Url> parsed(std::wstring_view address) {
    auto target = url::parse(narrow(address));
    if (!target) {
        return std::nullopt;
    }
    return std::move(*target);
}

HRESULT on_navigation_starting(WindowRecord& record,
                               ICoreWebView2NavigationStartingEventArgs* args) {
    if (record.navigation == nullptr) {
        return S_OK;
    }
    CoString uri;
    if (FAILED(args->get_Uri(uri.out())) || uri.get() == nullptr) {
        return args->put_Cancel(TRUE);  // an address nobody can check does not load
    }
    // The web view only navigates to addresses it could parse; one that our parser rejects is
    // not let through on trust.
    auto target = parsed(uri.view());
    if (!target || !record.navigation->allow(*target)) {
        return args->put_Cancel(TRUE);
    }
    record.slots.slot<AllowedNavigation>().address = std::wstring(uri.view());
    return S_OK;
}

WindowFeatures features_of(ICoreWebView2NewWindowRequestedEventArgs* args) {
    WindowFeatures features;
    ComPtr<ICoreWebView2WindowFeatures> requested;
    if (FAILED(args->get_WindowFeatures(&requested)) || !requested) {
        return features;
    }
    BOOL flag = FALSE;
    if (SUCCEEDED(requested->get_HasSize(&flag)) && flag) {
        UINT32 width = 0, height = 0;
        requested->get_Width(&width);
        requested->get_Height(&height);
        features.size = LogicalSize{static_cast<double>(width), static_cast<double>(height)};
    }
    if (SUCCEEDED(requested->get_ShouldDisplayMenuBar(&flag))) {
        features.menubar = flag;
    }
    if (SUCCEEDED(requested->get_ShouldDisplayToolbar(&flag))) {
        features.toolbar = flag;
    }
    if (SUCCEEDED(requested->get_ShouldDisplayStatus(&flag))) {
        features.statusbar = flag;
    }
    if (SUCCEEDED(requested->get_ShouldDisplayScrollBars(&flag))) {
        features.scrollbars = flag;
    }
    return features;
}

HRESULT on_new_window_requested(WindowRecord& record,
                                ICoreWebView2NewWindowRequestedEventArgs* args) {
    // Answered here, with no window, before anyone is asked about it.
    args->put_Handled(TRUE);
    if (record.navigation == nullptr) {
        return S_OK;
    }
    CoString uri;
    if (FAILED(args->get_Uri(uri.out()))) {
        return S_OK;
    }
    if (auto target = parsed(uri.view())) {
        WindowFeatures features = features_of(args);
        // The runtime's popup blocker is off in web views; this says whether a user's action
        // started the request, and an unreadable answer counts as no.
        BOOL by_user = FALSE;
        features.user_initiated = SUCCEEDED(args->get_IsUserInitiated(&by_user)) && by_user;
        record.navigation->new_window(*target, features);
    }
    return S_OK;
}

HRESULT on_launching_external(WindowRecord& record,
                              ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
    // Never the runtime's own dialog or launch, whatever happens below.
    const HRESULT cancelled = args->put_Cancel(TRUE);
    CoString uri;
    if (FAILED(cancelled) || FAILED(args->get_Uri(uri.out())) || uri.get() == nullptr) {
        return FAILED(cancelled) ? cancelled : S_OK;
    }
    auto& allowed = record.slots.slot<AllowedNavigation>().address;
    if (!allowed.empty() && allowed == uri.view()) {
        allowed.clear();  // its NavigationStarting asked already
        return S_OK;
    }
    if (record.navigation == nullptr) {
        return S_OK;
    }
    if (auto target = url::parse(narrow(uri.view()))) {
        // The page stays whatever it answers: the launch is off.
        record.navigation->allow(*target);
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
    const bool granted = record.navigation != nullptr && record.navigation->permit(request);
    return args->put_State(granted ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                   : COREWEBVIEW2_PERMISSION_STATE_DENY);
}

// The four subscriptions, in order; the first that fails comes back.
HRESULT subscribe(WindowRecord& record) {
    const std::weak_ptr<void> alive = backend_handle(record);
    const HWND hwnd = record.hwnd;
    ICoreWebView2* webview = record.webview.Get();
    EventRegistrationToken token{};
    HRESULT hr = webview->add_NavigationStarting(
        make_handler<ICoreWebView2NavigationStartingEventHandler>(
            [alive, hwnd](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                WindowRecord* record = live_record(alive, hwnd);
                if (record == nullptr) {
                    return args->put_Cancel(TRUE);
                }
                EventScope scope(hwnd);
                return on_navigation_starting(*record, args);
            })
            .Get(),
        &token);
    if (FAILED(hr)) {
        return hr;
    }
    hr = webview->add_NewWindowRequested(
        make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
            [alive, hwnd](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                WindowRecord* record = live_record(alive, hwnd);
                if (record == nullptr) {
                    args->put_Handled(TRUE);
                    return S_OK;
                }
                EventScope scope(hwnd);
                return on_new_window_requested(*record, args);
            })
            .Get(),
        &token);
    if (FAILED(hr)) {
        return hr;
    }
    ComPtr<ICoreWebView2_18> launches;
    hr = record.webview.As(&launches);
    if (FAILED(hr) || !launches) {
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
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

std::expected<void, std::string> attach_navigation(WindowRecord& record) {
    if (const HRESULT hr = subscribe(record); FAILED(hr)) {
        return std::unexpected(webview_failure("eventos", hr));
    }
    return {};
}

}  // namespace

const WindowFeature navigation_feature{"navigation", true, attach_navigation};

}  // namespace shell::win32
