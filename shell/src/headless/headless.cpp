// The headless backend: no display, no web engine. It records window requests and lets tests
// play the part of the machine and of the web view.

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <os/os.hpp>
#include <shell/headless.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include "../app_impl.hpp"

namespace shell {
namespace headless {
namespace {

// Runs the application's handlers in place of a real backend, with process-wide state behind each
// call. WindowBuilder::build files a request and a page record under the window's label. The
// functions that play an engine event look the label up, ask that window's client for the handler
// of the concern and call it directly, so its effects are there on return. Page handlers act
// through a RecordedPage, which writes into the stored record for the test to read back. Settings
// are read at the moment of each call, so they have to be filled in before the step they should
// affect, and reset() starts everything afresh.
struct Global {
    Settings settings;
    // Includes requests that build() then refused because of window_error; those never reach
    // `built`.
    std::vector<WindowRequest> requests;
    std::vector<WindowRequest> built;  // windows that exist, with their clients
    // By window label. RecordedPage holds a reference to an entry, and a map keeps its entries in
    // place while other windows are added.
    std::map<std::string, PageRecord> pages;
    // Watched children not told yet: a copy of the handle that lets the test wait for the end
    // without reaping (a pidfd, a process handle), and the application's call.
    struct Watch {
        os::Handle waitable;
        std::function<void(App&)> on_end;
    };
    std::deque<Watch> watches;
    // Counts successful watch_process calls and does not go down when a watch is told, so it can
    // be larger than watches.size().
    std::size_t watched = 0;
    bool run_ended = false;
};

Global& global() {
    static Global g;
    return g;
}

// Requests to come to the front arrive from other threads.
struct FrontRequests {
    std::mutex mutex;
    std::vector<std::string> tokens;
};

// Kept apart from Global because a mutex cannot be assigned, and reset() works by assigning a new
// Global.
FrontRequests& front() {
    static FrontRequests f;
    return f;
}

// The pointer goes into a vector: the next successful build() or a reset() may invalidate it, so
// use it at once and do not store it.
const WindowRequest* built_window(const std::string& label) {
    for (const auto& window : global().built) {
        if (window.label == label) {
            return &window;
        }
    }
    return nullptr;
}

// The built window's handler for one concern, as its backend would ask for it; none for a
// window that was not built or leaves that concern to the engine.
template <class Handler>
Handler* handler(const std::string& label, Handler* (WindowClient::*concern)()) {
    const WindowRequest* window = built_window(label);
    // The client is dereferenced unchecked: a request that gets built must carry one.
    return window == nullptr ? nullptr : ((*window->client).*concern)();
}

// A short-lived view made for one call. What handlers do to it survives because it lands in the
// record, which must outlive the view.
class RecordedPage final : public Page {
  public:
    explicit RecordedPage(PageRecord& record) : record_(record) {}
    std::string address() const override { return record_.address; }
    bool can_go_back() const override { return record_.can_go_back; }
    bool responsive() const override { return record_.responsive; }
    void load(const url::Url& address) override {
        record_.address = std::string(address.href());
        record_.loads.push_back(record_.address);
    }
    // The failed address becomes the page's address, as after load(), but nothing is added to
    // `loads`, so a test can tell a retry from an error page.
    void show_error_page(const std::string& html, const url::Url& address) override {
        record_.address = std::string(address.href());
        record_.error_pages.push_back({html, record_.address});
    }
    void end_process() override { ++record_.processes_ended; }
    // Nothing is scheduled: the work waits in the record until run_timers(), and the delay is kept
    // just to be reported there.
    void after(std::chrono::milliseconds delay, std::function<void(Page&)> work) override {
        record_.timers.emplace_back(delay, std::move(work));
    }

  private:
    PageRecord& record_;
};

}  // namespace

// The pointer stays good while further windows are built, even one with the same label, whose
// record is written over this one in place. A reset() ends it.
PageRecord* page(const std::string& label) {
    auto it = global().pages.find(label);
    return it == global().pages.end() ? nullptr : &it->second;
}

void report_page_problem(const std::string& label, const PageProblem& problem) {
    PageRecord* record = page(label);
    if (auto* hooks = handler(label, &WindowClient::page); hooks != nullptr && record != nullptr) {
        RecordedPage view(*record);
        hooks->problem(view, problem);
    }
}

void report_load_failure(const std::string& label, const LoadFailure& failure) {
    PageRecord* record = page(label);
    if (auto* hooks = handler(label, &WindowClient::page); hooks != nullptr && record != nullptr) {
        RecordedPage view(*record);
        hooks->load_failed(view, failure);
    }
}

std::vector<std::chrono::milliseconds> run_timers(const std::string& label) {
    std::vector<std::chrono::milliseconds> delays;
    PageRecord* record = page(label);
    if (record == nullptr) {
        return delays;
    }
    // Taken out before running, because work may call after() and so add to the list being walked.
    // A timer of 1 s that sets another of 2 s gives {1 s} from this call, and {2 s} from the next
    // one. No time is waited in either.
    auto due = std::exchange(record->timers, {});
    RecordedPage view(*record);
    for (auto& [delay, work] : due) {
        delays.push_back(delay);
        work(view);
    }
    return delays;
}

// Waits for the oldest watch alone: a child watched later that ends sooner is told after the ones
// before it. False means nothing is watched, or the wait ran out or failed; the watch then stays
// for another try.
bool await_watched_process(App& app, std::chrono::milliseconds timeout) {
    auto& watches = global().watches;
    if (watches.empty()) {
        return false;
    }
#ifdef _WIN32
    const bool ended = WaitForSingleObject(watches.front().waitable.get(),
                                           static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
#else
    // A pidfd turns readable when its process ends. poll() gives 0 on timeout and -1 on failure,
    // and both count as not ended.
    pollfd readable{watches.front().waitable.get(), POLLIN, 0};
    const bool ended = ::poll(&readable, 1, static_cast<int>(timeout.count())) == 1;
#endif
    if (!ended) {
        return false;
    }
    // The call is moved out and its watch removed first, so on_end may itself watch another
    // process without disturbing the entry it runs from.
    auto on_end = std::move(watches.front().on_end);
    watches.pop_front();
    on_end(app);
    return true;
}

std::size_t watched_processes() {
    return global().watched;
}

bool run_ended() {
    return global().run_ended;
}

Settings& settings() {
    return global().settings;
}

void reset() {
    // Assigned over the same object: references from settings() and window_requests() stay valid
    // and see the new state, while pointers from page() do not.
    global() = Global{};
    std::lock_guard lock(front().mutex);
    front().tokens.clear();
}

std::vector<std::string> front_requests() {
    std::lock_guard lock(front().mutex);
    // Copied under the lock, so the caller can read the list while other threads add to it.
    return front().tokens;
}

const std::string& session_end_reason(App& app) {
    return app.impl().session_end_reason;
}

bool has_notice_sink(App& app) {
    return static_cast<bool>(app.impl().notice);
}

const std::vector<WindowRequest>& window_requests() {
    return global().requests;
}

bool navigate(const std::string& label, const url::Url& target) {
    auto* navigation = handler(label, &WindowClient::navigation);
    // Without a navigation handler the load goes ahead, as does a new window below; a permission,
    // in contrast, is refused.
    return navigation == nullptr || navigation->allow(target);
}

NewWindowResponse request_new_window(const std::string& label, const url::Url& target,
                                     const WindowFeatures& features) {
    auto* navigation = handler(label, &WindowClient::navigation);
    return navigation == nullptr ? NewWindowResponse::Allow
                                 : navigation->new_window(target, features);
}

bool request_permission(const std::string& label, const PermissionRequest& request) {
    auto* navigation = handler(label, &WindowClient::navigation);
    return navigation != nullptr && navigation->permit(request);
}

std::optional<std::filesystem::path> start_download(const std::string& label,
                                                    const DownloadRequest& request) {
    auto* downloads = handler(label, &WindowClient::downloads);
    // An empty result has two sources: no downloads handler, or the handler's own answer.
    return downloads == nullptr ? std::nullopt : downloads->destination(request);
}

std::optional<DownloadNotice> finish_download(const std::string& label,
                                              const DownloadResult& result) {
    auto* downloads = handler(label, &WindowClient::downloads);
    return downloads == nullptr ? std::nullopt : downloads->finished(result);
}

std::optional<PrintChoice> request_print(const std::string& label, const PrintRequest& request) {
    auto* print = handler(label, &WindowClient::print);
    return print == nullptr ? std::nullopt : std::optional(print->choose(request));
}

void finish_print(const std::string& label, const PrintResult& result) {
    if (auto* print = handler(label, &WindowClient::print)) {
        print->done(result);
    }
}

std::optional<ZoomBounds> zoom_bounds(const std::string& label) {
    auto* zoom = handler(label, &WindowClient::zoom);
    return zoom == nullptr ? std::nullopt : std::optional(zoom->bounds());
}

void change_zoom(const std::string& label, double factor) {
    if (auto* zoom = handler(label, &WindowClient::zoom)) {
        // Passed on as given. The gtk backend brings a level within the bounds before its handler
        // hears of it; here a test that sends 9.0 has the handler receive 9.0.
        zoom->changed(factor);
    }
}

std::optional<WindowPlacement> open_placement(const std::string& label,
                                              const std::vector<ScreenArea>& work_areas) {
    auto* placement = handler(label, &WindowClient::placement);
    return placement == nullptr ? std::nullopt : std::optional(placement->opening(work_areas));
}

void leave_window(const std::string& label, const WindowPlacement& placement) {
    if (auto* window_placement = handler(label, &WindowClient::placement)) {
        window_placement->left(placement);
    }
}

std::optional<bool> press_full_screen_key(const std::string& label, bool full_screen) {
    auto* placement = handler(label, &WindowClient::placement);
    return placement == nullptr ? std::nullopt : placement->full_screen_key(full_screen);
}

std::vector<MenuCheck> menu_checks(const std::string& label) {
    auto* menu = handler(label, &WindowClient::menu);
    return menu == nullptr ? std::vector<MenuCheck>{} : menu->check_items();
}

std::optional<std::chrono::milliseconds> progress_line_after(const std::string& label,
                                                             const url::Url& target) {
    auto* loading = handler(label, &WindowClient::loading);
    return loading == nullptr ? std::nullopt : loading->progress_line_after(target);
}

}  // namespace headless

std::expected<App, std::string> Builder::build(AppConfiguration config) {
    if (const auto& error = headless::settings().build_error) {
        return std::unexpected(*error);
    }
    auto impl = new_impl(std::move(config));
    return App(std::move(impl));
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
    if (const auto& configured = headless::settings().resource_dir) {
        return *configured;
    }
    auto exe = os::executable_path();
    if (!exe) {
        return std::unexpected(exe.error());
    }
    return exe->parent_path();
}

std::expected<std::filesystem::path, std::string> App::download_dir() const {
    return headless::settings().download_dir;
}

std::expected<std::optional<Monitor>, std::string> App::primary_monitor() const {
    return headless::settings().primary_monitor;
}

// The whole run happens inside this call, in a fixed order: setup, Ready, the test's loop, the
// session-end steps, Exit. A failed setup returns before any event is sent, so on_event hears
// neither Ready nor Exit.
int App::run_return(RunCallback on_event) {
    if (impl_->setup) {
        if (auto result = impl_->setup(*this); !result) {
            std::fprintf(stderr, "Error fatal al iniciar la aplicación: %s\n",
                         result.error().c_str());
            return FATAL_EXIT_STATUS;
        }
    }
    on_event(*this, Ready{});
    // Stands where a backend would wait for events: the test drives windows and handlers from
    // here, and the run moves on to its end when the function returns.
    if (headless::settings().loop) {
        headless::settings().loop(*this);
    }
    for (const SessionEnd& step : headless::settings().session_end) {
        on_event(*this, step);
    }
    on_event(*this, Exit{headless::settings().termination_signal});
    return 0;
}

void App::prepare_web_engine() {
    if (headless::settings().prepare_web_engine) {
        headless::settings().prepare_web_engine(*this);
    }
}

void App::bring_to_front(const std::string& activation_token) {
    std::lock_guard lock(headless::front().mutex);
    headless::front().tokens.push_back(activation_token);
}

std::expected<void, std::string> App::watch_process(const os::ProcessHandle& process,
                                                    std::function<void(App&)> on_end) {
    if (!process) {
        return std::unexpected(std::string("no hay proceso que vigilar"));
    }
#ifdef _WIN32
    auto waitable = os::duplicate(process.handle());
#else
    auto waitable = os::duplicate(process.pidfd());
#endif
    // Checked before anything is stored, so a failed duplicate leaves both the list and the count
    // as they were.
    if (!waitable) {
        return std::unexpected(waitable.error());
    }
    headless::global().watches.push_back({std::move(*waitable), std::move(on_end)});
    ++headless::global().watched;
    return {};
}

bool App::with_page(const std::string& label, const std::function<void(Page&)>& work) {
    headless::PageRecord* record = headless::page(label);
    if (record == nullptr) {
        return false;
    }
    // Lives just for this call: `work` must not keep the Page it is given.
    headless::RecordedPage view(*record);
    work(view);
    return true;
}

void App::end_run() {
    // Leaves a mark for run_ended() and interrupts nothing; run_return still goes through its
    // remaining steps.
    headless::global().run_ended = true;
}

std::expected<Window, std::string> WindowBuilder::build() {
    auto& g = headless::global();
    // Recorded ahead of the error check, so a test can see what was asked for even when the window
    // fails.
    g.requests.push_back(request_);
    if (const auto& error = headless::settings().window_error) {
        return std::unexpected(*error);
    }
    g.built.push_back(request_);
    headless::PageRecord page;
    page.address = std::string(request_.url.href());
    // A label used again starts with a fresh record: earlier loads, error pages and pending timers
    // are dropped.
    g.pages[request_.label] = std::move(page);
    return Window(request_.label);
}

}  // namespace shell
