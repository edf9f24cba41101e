// The stand-in web view's navigations, as the runtime runs them, and the requests a page makes
// on the way: new windows, other programs' schemes, permissions.

#include "fakes.hpp"

#include <cwctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

namespace {

// Schemes the web view loads itself; any other is another program's.
bool loads_itself(std::wstring_view uri) {
    // The colon is part of what is compared, so "httpx:" does not pass for "http:". An address
    // that matches none of these, an empty one included, gives false and sends the load down the
    // external scheme path.
    for (std::wstring_view scheme :
         {L"http:", L"https:", L"about:", L"data:", L"blob:", L"file:", L"javascript:"}) {
        // Keeps uri[i] below within bounds: an address shorter than the scheme cannot match it.
        if (uri.size() >= scheme.size()) {
            bool same = true;
            for (std::size_t i = 0; i < scheme.size(); ++i) {
                same = same && towlower(uri[i]) == scheme[i];
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

// Answers for the whole chain of the event's argument interfaces, as the runtime's object does
// (ICoreWebView2NavigationStartingEventArgs3 NavigationKind).
class NavigationStartingArgs final
    : public ComObject<ICoreWebView2NavigationStartingEventArgs3Stub> {
  public:
    // The defaults suit a frame's navigation, which passes just the address and so reports id 0
    // and a new document. Main-frame callers pass an id of their own.
    NavigationStartingArgs(
        std::wstring uri, bool unreadable = false, UINT64 id = 0,
        COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT)
        : uri_(std::move(uri)), unreadable_(unreadable), id_(id), kind_(kind) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer_with_older(riid, object,
                                 {__uuidof(ICoreWebView2NavigationStartingEventArgs),
                                  __uuidof(ICoreWebView2NavigationStartingEventArgs2)});
    }
    HRESULT STDMETHODCALLTYPE get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* kind) override {
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        // With unreadable set, a handler sees the read of the address fail while the rest of the
        // arguments still answer, which exercises its path for an address it cannot judge.
        return unreadable_ ? E_FAIL : co_string(uri_, uri);
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = id_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        // One object goes to all the handlers of an event, so the last value written stands: a
        // later handler can take back an earlier one's cancel.
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = cancel_;
        return S_OK;
    }
    // Read after the handlers have returned; any nonzero BOOL counts as a cancel, not just TRUE.
    bool cancelled() const { return cancel_ != FALSE; }

  private:
    std::wstring uri_;
    bool unreadable_;
    UINT64 id_;
    COREWEBVIEW2_NAVIGATION_KIND kind_;
    BOOL cancel_ = FALSE;
};

class ContentLoadingArgs final : public ComObject<ICoreWebView2ContentLoadingEventArgsStub> {
  public:
    explicit ContentLoadingArgs(UINT64 id) : id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = id_;
        return S_OK;
    }

  private:
    UINT64 id_;
};

class SourceChangedArgs final : public ComObject<ICoreWebView2SourceChangedEventArgsStub> {
  public:
    HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
};

class NavigationCompletedArgs final
    : public ComObject<ICoreWebView2NavigationCompletedEventArgs2Stub> {
  public:
    // The values are passed through as given and not checked against each other. Failed loads pass
    // an HTTP status of 0, as no response was received.
    NavigationCompletedArgs(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status,
                            int http_status)
        : id_(id), success_(success), status_(status), http_status_(http_status) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer_with_older(riid, object,
                                 {__uuidof(ICoreWebView2NavigationCompletedEventArgs)});
    }
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
        *value = success_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
        *value = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = id_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* value) override {
        *value = http_status_;
        return S_OK;
    }

  private:
    UINT64 id_;
    bool success_;
    COREWEBVIEW2_WEB_ERROR_STATUS status_;
    int http_status_;
};

class LaunchingArgs final : public ComObject<ICoreWebView2LaunchingExternalUriSchemeEventArgsStub> {
  public:
    LaunchingArgs(std::wstring uri, bool by_user) : uri_(std::move(uri)), by_user_(by_user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_InitiatingOrigin(LPWSTR* origin) override {
        // The origin is fixed and does not follow the address the view is showing.
        return co_string(L"http://127.0.0.1:8788", origin);
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = by_user_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = cancel_;
        return S_OK;
    }
    // Read once the handlers are done: false means the launch goes ahead, so a handler that does
    // nothing allows it.
    bool cancelled() const { return cancel_ != FALSE; }

  private:
    std::wstring uri_;
    bool by_user_;
    BOOL cancel_ = FALSE;
};

// Answers for the whole chain of the event's argument interfaces, as the runtime's object does.
class PermissionArgs final : public ComObject<ICoreWebView2PermissionRequestedEventArgs3Stub> {
  public:
    PermissionArgs(COREWEBVIEW2_PERMISSION_KIND kind, std::wstring uri)
        : kind_(kind), uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer_with_older(riid, object,
                                 {__uuidof(ICoreWebView2PermissionRequestedEventArgs),
                                  __uuidof(ICoreWebView2PermissionRequestedEventArgs2)});
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
        *state = answer.state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
        // Writes straight into the public answer, which request_permission hands back after the
        // handlers have run. A get_State before any put reads the default of PermissionAnswer.
        answer.state = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SavesInProfile(BOOL* value) override {
        *value = answer.saves_in_profile ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL value) override {
        answer.saves_in_profile = value != FALSE;
        return S_OK;
    }
    WebView::PermissionAnswer answer;

  private:
    COREWEBVIEW2_PERMISSION_KIND kind_;
    std::wstring uri_;
};

class WindowFeatures final : public ComObject<ICoreWebView2WindowFeaturesStub> {
  public:
    explicit WindowFeatures(std::optional<SIZE> size) : size_(size) {}
    HRESULT STDMETHODCALLTYPE get_HasPosition(BOOL* value) override { return answer(value, FALSE); }
    HRESULT STDMETHODCALLTYPE get_HasSize(BOOL* value) override {
        // The size's presence is reported here; get_Width and get_Height still succeed without one
        // and give 0, so a caller has to ask this first to tell "no size" from a size of 0.
        return answer(value, size_.has_value());
    }
    HRESULT STDMETHODCALLTYPE get_Width(UINT32* value) override {
        *value = size_ ? static_cast<UINT32>(size_->cx) : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Height(UINT32* value) override {
        *value = size_ ? static_cast<UINT32>(size_->cy) : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayMenuBar(BOOL* value) override {
        return answer(value, FALSE);
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayStatus(BOOL* value) override {
        return answer(value, TRUE);
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayToolbar(BOOL* value) override {
        return answer(value, FALSE);
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayScrollBars(BOOL* value) override {
        return answer(value, TRUE);
    }

  private:
    // Shared by the flag getters, which differ just in the value they store.
    static HRESULT answer(BOOL* out, BOOL value) {
        *out = value;
        return S_OK;
    }
    std::optional<SIZE> size_;
};

class NewWindowArgs final : public ComObject<ICoreWebView2NewWindowRequestedEventArgsStub> {
  public:
    NewWindowArgs(std::wstring uri, std::optional<SIZE> size, bool by_user)
        : uri_(std::move(uri)), size_(size), by_user_(by_user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = by_user_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        // Records whether a window was given and takes no reference to it. A later call with null
        // sets this back to false.
        supplied_ = window != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** features) override {
        *features = make<WindowFeatures>(size_).Detach();
        return S_OK;
    }
    bool handled() const { return handled_ != FALSE; }
    bool supplied() const { return supplied_; }

  private:
    std::wstring uri_;
    std::optional<SIZE> size_;
    bool by_user_;
    BOOL handled_ = FALSE;
    bool supplied_ = false;
};

}  // namespace

HRESULT WebView::add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                         EventRegistrationToken* token) {
    // A registration told to fail returns before keep, so the handler is not stored and the token
    // is left untouched here.
    return fails("PermissionRequested") ? E_FAIL : keep(permission_requested_, handler, token);
}

HRESULT WebView::add_LaunchingExternalUriScheme(
    ICoreWebView2LaunchingExternalUriSchemeEventHandler* handler, EventRegistrationToken* token) {
    return fails("LaunchingExternalUriScheme") ? E_FAIL : keep(launching_, handler, token);
}

HRESULT WebView::add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                         EventRegistrationToken* token) {
    return fails("NavigationCompleted") ? E_FAIL : keep(navigation_completed_, handler, token);
}

void WebView::complete_navigation(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status,
                                  int http_status) {
    auto args = make<NavigationCompletedArgs>(id, success, status, http_status);
    // Walks a copy of the list, because a handler may add or remove handlers while it runs, which
    // would invalidate the iterators of the member itself.
    for (const auto& handler : std::vector(navigation_completed_)) {
        handler->Invoke(this, args.Get());
    }
}

// ICoreWebView2 Navigate: the navigation runs later, from the message loop, through the same
// events as any other ("Navigation events for WebView2 apps").
HRESULT WebView::Navigate(LPCWSTR uri) {
    // Checked ahead of the argument, so an ended view answers ENDED even for a null address.
    if (ended) {
        return ENDED;
    }
    if (uri == nullptr) {
        return E_INVALIDARG;
    }
    // The journal and navigations record what the host asked for; page_navigate starts the same
    // kind of load without touching either.
    journal.emplace_back("Navigate");
    navigations.emplace_back(uri);
    start_load(uri, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
    return S_OK;
}

// ICoreWebView2 Reload: a navigation of kind RELOAD to the current source
// (COREWEBVIEW2_NAVIGATION_KIND).
HRESULT WebView::Reload() {
    if (ended) {
        return ENDED;
    }
    journal.emplace_back("Reload");
    // start_load copies the address into the new load, so a later change of source does not alter
    // where this reload goes.
    start_load(source, COREWEBVIEW2_NAVIGATION_KIND_RELOAD);
    return S_OK;
}

// F5 and location.reload() are navigations of kind RELOAD as well (COREWEBVIEW2_NAVIGATION_KIND).
void WebView::page_reload() {
    // Not journalled, unlike the host's Reload. There is no check of ended here either; load_step
    // drops the load when its first step comes up.
    start_load(source, COREWEBVIEW2_NAVIGATION_KIND_RELOAD);
}

void WebView::page_navigate(const std::wstring& uri) {
    start_load(uri, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
}

// A linear search giving a pointer into loads, or null for an unknown id. Do not hold the pointer
// across a call to handlers or hooks: one may start another load and so grow loads. Look the id up
// again instead, as load_step does.
const WebView::Load* WebView::load(UINT64 id) const {
    for (const auto& each : loads) {
        if (each.id == id) {
            return &each;
        }
    }
    return nullptr;
}

WebView::Load* WebView::find_load(UINT64 id) {
    // Casting const away is sound because this overload is reached through a non-const view, so
    // the loads themselves are not const.
    return const_cast<Load*>(static_cast<const WebView*>(this)->load(id));
}

// Records a load, makes it the current one and posts its first step; no event is raised before
// this returns. Older loads give way in two manners: one parked on a slow answer has no step
// pending and is cancelled from here, while one still stepping finds out in load_step that it is
// no longer current.
void WebView::start_load(const std::wstring& uri, COREWEBVIEW2_NAVIGATION_KIND kind) {
    Load started;
    started.id = ++last_navigation_id;
    started.uri = uri;
    started.kind = kind;
    loads.push_back(started);
    // A newer navigation overtakes one that has not committed yet (NavigationCompleted:
    // OPERATION_CANCELED).
    current_load_ = started.id;
    // Held by the posted tasks, so the view stays alive until they have run.
    ComPtr<WebView> self(this);
    const UINT64 id = started.id;
    std::vector<UINT64> waiting;
    // Clearing waiting at once, not in the posted task, makes a late answer() for the older load
    // do nothing. Example: load 1 is parked when load 2 starts; waiting becomes {1}, load 1 is
    // marked overtaken, and its completion is posted below.
    for (auto& each : loads) {
        if (each.waiting && !each.completed) {
            each.waiting = false;
            each.overtaken = true;
            waiting.push_back(each.id);
        }
    }
    // Carries ids and not pointers, since loads may have grown by the time this runs. With nothing
    // parked the list is empty and the task does nothing.
    auto cancel_waiting = [self, waiting] {
        for (UINT64 older : waiting) {
            self->finish_load(older, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
        }
    };
    // The order of the posts decides what the host sees. With load 1 parked and load 2 starting,
    // this order gives NavigationCompleted for 1 and then NavigationStarting for 2;
    // NewerStartsFirst gives the reverse, so the host must match the events by id.
    if (overtake_order == OvertakeOrder::OlderCompletesFirst) {
        post(cancel_waiting);
    }
    post([self, id] { self->load_step(id, 0); });
    if (overtake_order == OvertakeOrder::NewerStartsFirst) {
        post(cancel_waiting);
    }
}

// Releases a load that step 2 parked. An unknown id, a load that is not parked, an overtaken one
// or a second answer is ignored, so step 2 is not posted twice.
void WebView::answer(UINT64 id) {
    Load* navigation = find_load(id);
    if (navigation == nullptr || !navigation->waiting) {
        return;
    }
    navigation->waiting = false;
    // Step 2 is run again from its top; without this mark it would ask slow again and could park
    // the load once more.
    navigation->answered = true;
    ComPtr<WebView> self(this);
    post([self, id] { self->load_step(id, 2); });
}

// Runs one stage of a load as its own task, so other work can come between stages. The usual path
// is 0, 1, 2, 3 and then finish_load; an external scheme goes 0, 10, finish_load. A cancel, a
// network failure or a download leaves the path early, and a slow address pauses it at step 2.
void WebView::load_step(UINT64 id, int step) {
    Load* navigation = find_load(id);
    // A task posted before the load completed or the view ended may still arrive; it is dropped
    // here without an event.
    if (navigation == nullptr || navigation->completed || ended) {
        return;
    }
    ComPtr<WebView> self(this);
    auto next = [self, id](int following) {
        post([self, id, following] { self->load_step(id, following); });
    };
    // Before step 3 a load that is no longer current completes as cancelled. If load 2 starts
    // while step 2 of load 1 is pending, load 1 gets no ContentLoading. From step 3 on
    // ContentLoading has been raised and the load runs to its end. Step 10 is also past this
    // limit, so a launch still goes ahead after a newer load starts.
    if (id != current_load_ && step < 3) {
        navigation->overtaken = true;
        finish_load(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
        return;
    }
    switch (step) {
        case 0: {  // ICoreWebView2 NavigationStarting, with its NavigationKind
            navigation->events.push_back("NavigationStarting");
            auto args = make<NavigationStartingArgs>(navigation->uri, false, id, navigation->kind);
            // Handlers are called from a copy of the list, so one may register or remove handlers
            // during the event.
            for (const auto& handler : std::vector(navigation_starting_)) {
                handler->Invoke(this, args.Get());
            }
            // A handler may have called Navigate, which adds to loads, so the earlier pointer may
            // no longer hold.
            navigation = find_load(id);
            if (args->cancelled()) {
                navigation->cancelled = true;
                // Completion comes in a later task, so NavigationCompleted does not arrive inside
                // the NavigationStarting handlers.
                post([self, id] {
                    self->finish_load(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED,
                                      0);
                });
                return;
            }
            // The address decides here, after the handlers have allowed the start, so a handler
            // sees external schemes in NavigationStarting too and can stop them before any launch
            // event.
            next(loads_itself(navigation->uri) ? 1 : 10);
            return;
        }
        case 1:  // WebResourceRequested, for an address a filter matches
            navigation->served = ask_for_resource(navigation->uri);
            navigation = find_load(id);
            if (navigation->served) {
                navigation->events.push_back("WebResourceRequested");
            }
            // Step 2 follows whether or not the request was served; an unserved load is then put
            // to the slow, attachment and network hooks.
            next(2);
            return;
        case 2: {  // ContentLoading, once there is a document; or the load fails
            // Parks the load by returning without posting a step. It moves again through answer(),
            // or is cancelled when start_load begins a newer one. Served and already answered
            // loads skip the question.
            if (!navigation->served && !navigation->answered && slow && slow(navigation->uri)) {
                navigation->waiting = true;
                return;
            }
            // Asked before network, so an address that turns out to be a file leaves here and the
            // network hook is not consulted for it.
            if (!navigation->served && attachment) {
                if (auto file = attachment(navigation->uri)) {
                    download_navigation(id, *file);
                    return;
                }
            }
            // An unset hook means the network works; an empty result from it likewise lets the
            // load go on to a document.
            if (!navigation->served && network) {
                navigation->failed = network(navigation->uri);
            }
            if (navigation->failed) {
                // Copied out so that the posted task needs no pointer into loads. As failed is
                // already set, finish_load leaves it as it is.
                const auto status = *navigation->failed;
                post([self, id, status] { self->finish_load(id, false, status, 0); });
                return;
            }
            navigation->events.push_back("ContentLoading");
            auto args = make<ContentLoadingArgs>(id);
            for (const auto& handler : std::vector(content_loading_)) {
                handler->Invoke(this, args.Get());
            }
            // Runs after the ContentLoading handlers and before the source changes, so a hook that
            // reads source still finds the previous address. The load is looked up afresh and its
            // address copied, as handlers and the hook may start further loads.
            if (content_loaded) {
                const std::wstring uri = find_load(id)->uri;
                content_loaded(uri);
            }
            next(3);
            return;
        }
        case 3: {  // SourceChanged: the source is the new address from here on
            navigation->events.push_back("SourceChanged");
            // Set before the handlers run, so one that reads the source during SourceChanged gets
            // the new address.
            source = navigation->uri;
            // Only a served response replaces the document; a load from the network changes the
            // source and leaves the document text as it was.
            if (navigation->served) {
                const auto& body = navigation->served->body;
                document = shell::win32::widen(std::string(body.begin(), body.end()));
            }
            auto args = make<SourceChangedArgs>();
            for (const auto& handler : std::vector(source_changed_)) {
                handler->Invoke(this, args.Get());
            }
            navigation = find_load(id);
            // A load without a served response has no status of its own and reports 200. The value
            // is taken now, so the posted completion does not depend on the load record.
            const int status = navigation->served ? navigation->served->status : 200;
            post([self, id, status] {
                self->finish_load(id, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, status);
            });
            return;
        }
        case 10: {  // ICoreWebView2_18 LaunchingExternalUriScheme, after an allowed start
            // A launch reached through a navigation is reported as started by the user;
            // launch_external_scheme lets the caller choose.
            auto args = make<LaunchingArgs>(navigation->uri, true);
            navigation->events.push_back("LaunchingExternalUriScheme");
            for (const auto& handler : std::vector(launching_)) {
                handler->Invoke(this, args.Get());
            }
            // Set when no handler's cancel stands. Both outcomes end the navigation in the same
            // way below, so this field is what tells a launch from a refusal.
            find_load(id)->launched = !args->cancelled();
            // The window keeps its page: the navigation itself does not succeed
            // (ICoreWebView2_18 add_LaunchingExternalUriScheme: CONNECTION_ABORTED).
            post([self, id] {
                self->finish_load(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, 0);
            });
            return;
        }
        default:
            return;
    }
}

// A main-frame navigation whose answer is a file: no document, the source stays, and the
// navigation completes as aborted, before or after the download starts (WebView2Feedback
// #5172: IsSuccess false with HttpStatusCode 0; #4417: NavigationCompleted with
// CONNECTION_ABORTED, then DownloadStarting; #2163: the same for NavigateWithWebResourceRequest).
void WebView::download_navigation(UINT64 id, const std::wstring& file) {
    ComPtr<WebView> self(this);
    // Copied because the tasks run later, when the pointer may be stale.
    const std::wstring uri = find_load(id)->uri;
    auto download = [self, id, uri, file] {
        // The lookup is just for the event record; the download starts either way. The load's
        // completed flag is not consulted, so the download still follows when the abort came
        // first.
        if (Load* navigation = self->find_load(id)) {
            navigation->events.push_back("DownloadStarting");
        }
        self->navigation_downloads.push_back(self->start_download(uri, file));
    };
    auto aborted = [self, id] {
        self->finish_load(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, 0);
    };
    // Both orders raise the same two events. A host that treats the abort as a failed page before
    // it has seen DownloadStarting behaves differently under each, hence the choice.
    if (download_order == DownloadOrder::DownloadStartingFirst) {
        post(download);
        post(aborted);
    } else {
        post(aborted);
        post(download);
    }
}

// NavigationCompleted ends every navigation that started, with its id.
void WebView::finish_load(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status,
                          int http_status) {
    Load* navigation = find_load(id);
    // Makes completion happen once per load: whichever task comes first reports its status, and a
    // later one for the same id does nothing. After the view has ended no completion is raised.
    if (navigation == nullptr || navigation->completed || ended) {
        return;
    }
    // Set before the handlers are called, so a further finish_load for this id made from one of
    // them returns early.
    navigation->completed = true;
    navigation->events.push_back("NavigationCompleted");
    // Keeps the first failure known. A network error recorded in step 2 stays, an external launch
    // gets CONNECTION_ABORTED here, and a cancelled load keeps failed empty because it was stopped
    // and did not fail.
    if (!success && !navigation->failed &&
        status != COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) {
        navigation->failed = status;
    }
    // Comes last because handlers may start a new load, after which navigation must not be used.
    complete_navigation(id, success, status, http_status);
}

HRESULT WebView::add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                    EventRegistrationToken* token) {
    // Ended is tested first, so an ended view answers ENDED even when this registration was also
    // told to fail.
    return ended                     ? ENDED
           : fails("ContentLoading") ? E_FAIL
                                     : keep(content_loading_, handler, token);
}

HRESULT WebView::add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler,
                                   EventRegistrationToken* token) {
    return ended ? ENDED : keep(source_changed_, handler, token);
}

HRESULT WebView::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                        EventRegistrationToken* token) {
    return fails("NavigationStarting") ? E_FAIL : keep(navigation_starting_, handler, token);
}

HRESULT WebView::add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                             EventRegistrationToken* token) {
    return keep(frame_navigation_starting_, handler, token);
}

HRESULT WebView::add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                        EventRegistrationToken* token) {
    return fails("NewWindowRequested") ? E_FAIL : keep(new_window_requested_, handler, token);
}

bool WebView::main_frame_navigation_cancelled(const std::wstring& uri, bool unreadable) {
    // Raises NavigationStarting directly and returns the verdict at once. It uses up an id, so ids
    // of later loads skip a number, but it adds no load: load() gives null for this id and no
    // NavigationCompleted follows.
    auto args = make<NavigationStartingArgs>(uri, unreadable, ++last_navigation_id);
    for (const auto& handler : navigation_starting_) {
        handler->Invoke(this, args.Get());
    }
    return args->cancelled();
}

bool WebView::frame_navigation_cancelled(const std::wstring& uri) {
    // Goes to the frame handlers alone, with id 0, and leaves the main frame's id count and
    // current load as they are.
    auto args = make<NavigationStartingArgs>(uri);
    for (const auto& handler : frame_navigation_starting_) {
        handler->Invoke(this, args.Get());
    }
    return args->cancelled();
}

bool WebView::launch_external_scheme(const std::wstring& uri, bool user_initiated) {
    // Raises the event by itself, outside a navigation: no load is recorded and nothing completes.
    // A true result means the host refused the launch.
    auto args = make<LaunchingArgs>(uri, user_initiated);
    for (const auto& handler : launching_) {
        handler->Invoke(this, args.Get());
    }
    return args->cancelled();
}

WebView::PermissionAnswer WebView::request_permission(COREWEBVIEW2_PERMISSION_KIND kind,
                                                      const std::wstring& uri) {
    auto args = make<PermissionArgs>(kind, uri);
    for (const auto& handler : permission_requested_) {
        handler->Invoke(this, args.Get());
    }
    // Copied out after the last handler. With no handler registered it is the default answer,
    // unchanged.
    return args->answer;
}

WebView::NewWindowAnswer WebView::request_new_window(const std::wstring& uri,
                                                     std::optional<SIZE> size,
                                                     bool user_initiated) {
    // Without a size the features report HasSize as FALSE, which is how a handler can tell a plain
    // new window from a sized popup.
    auto args = make<NewWindowArgs>(uri, size, user_initiated);
    for (const auto& handler : new_window_requested_) {
        handler->Invoke(this, args.Get());
    }
    // The two flags are independent: a handler may mark the request handled without supplying a
    // window, which blocks the popup, or may supply one of its own.
    return {args->handled(), args->supplied()};
}

}  // namespace fakes
