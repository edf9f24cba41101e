// The headless backend: no display, no web engine. It records window requests and lets tests
// play the part of the machine and of the web view.

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include <os/os.hpp>
#include <shell/headless.hpp>

#include "../app_impl.hpp"

namespace shell {
namespace headless {
namespace {

struct Global {
    Settings settings;
    std::vector<WindowRequest> requests;
    std::vector<WindowRequest> built;  // windows that exist, with their hooks
    std::map<std::string, PageRecord> pages;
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

FrontRequests& front() {
    static FrontRequests f;
    return f;
}

const WindowRequest* built_window(const std::string& label) {
    for (const auto& window : global().built) {
        if (window.label == label) {
            return &window;
        }
    }
    return nullptr;
}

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
    void show_error_page(const std::string& html, const url::Url& address) override {
        record_.address = std::string(address.href());
        record_.error_pages.push_back({html, record_.address});
    }
    void end_process() override { ++record_.processes_ended; }
    void after(std::chrono::milliseconds delay, std::function<void(Page&)> work) override {
        record_.timers.emplace_back(delay, std::move(work));
    }

  private:
    PageRecord& record_;
};

}  // namespace

PageRecord* page(const std::string& label) {
    auto it = global().pages.find(label);
    return it == global().pages.end() ? nullptr : &it->second;
}

namespace {

// Puts `event` to the built window's page hook `hook`, with its recorded page.
template <class Hook, class Event>
void report(const std::string& label, Hook WindowRequest::*hook, const Event& event) {
    const WindowRequest* window = built_window(label);
    PageRecord* record = page(label);
    if (window != nullptr && record != nullptr && window->*hook) {
        RecordedPage view(*record);
        (window->*hook)(view, event);
    }
}

}  // namespace

void report_page_problem(const std::string& label, const PageProblem& problem) {
    report(label, &WindowRequest::page_problem, problem);
}

void report_load_failure(const std::string& label, const LoadFailure& failure) {
    report(label, &WindowRequest::load_failed, failure);
}

std::vector<std::chrono::milliseconds> run_timers(const std::string& label) {
    std::vector<std::chrono::milliseconds> delays;
    PageRecord* record = page(label);
    if (record == nullptr) {
        return delays;
    }
    auto due = std::exchange(record->timers, {});
    RecordedPage view(*record);
    for (auto& [delay, work] : due) {
        delays.push_back(delay);
        work(view);
    }
    return delays;
}

Settings& settings() {
    return global().settings;
}

void reset() {
    global() = Global{};
    std::lock_guard lock(front().mutex);
    front().tokens.clear();
}

std::vector<std::string> front_requests() {
    std::lock_guard lock(front().mutex);
    return front().tokens;
}

const std::vector<WindowRequest>& window_requests() {
    return global().requests;
}

bool navigate(const std::string& label, const url::Url& target) {
    const WindowRequest* window = built_window(label);
    if (window == nullptr || !window->navigation) {
        return true;
    }
    return window->navigation(target);
}

NewWindowResponse request_new_window(const std::string& label, const url::Url& target,
                                     const WindowFeatures& features) {
    const WindowRequest* window = built_window(label);
    if (window == nullptr || !window->new_window) {
        return NewWindowResponse::Allow;
    }
    return window->new_window(target, features);
}

std::optional<std::filesystem::path> start_download(const std::string& label,
                                                    const DownloadRequest& request) {
    const WindowRequest* window = built_window(label);
    if (window == nullptr || !window->download) {
        return std::nullopt;
    }
    return window->download(request);
}

std::optional<DownloadNotice> finish_download(const std::string& label,
                                              const DownloadResult& result) {
    const WindowRequest* window = built_window(label);
    if (window == nullptr || !window->download_done) {
        return std::nullopt;
    }
    return window->download_done(result);
}

}  // namespace headless

std::expected<App, std::string> Builder::build(AppConfiguration config) {
    if (const auto& error = headless::settings().build_error) {
        return std::unexpected(*error);
    }
    auto impl = std::make_unique<App::Impl>();
    impl->config = std::move(config);
    impl->setup = setup_;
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

int App::run_return(RunCallback on_event) {
    if (impl_->setup) {
        if (auto result = impl_->setup(*this); !result) {
            std::fprintf(stderr, "Error fatal al iniciar la aplicación: %s\n",
                         result.error().c_str());
            return FATAL_EXIT_STATUS;
        }
    }
    on_event(*this, RunEvent::Ready);
    if (headless::settings().loop) {
        headless::settings().loop(*this);
    }
    if (headless::settings().termination_signal) {
        impl_->termination_signal = headless::settings().termination_signal;
    }
    on_event(*this, RunEvent::Exit);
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

std::expected<Window, std::string> WindowBuilder::build() {
    auto& g = headless::global();
    g.requests.push_back(request_);
    if (const auto& error = headless::settings().window_error) {
        return std::unexpected(*error);
    }
    g.built.push_back(request_);
    headless::PageRecord page;
    page.address = std::string(request_.url.href());
    g.pages[request_.label] = std::move(page);
    return Window(request_.label);
}

}  // namespace shell
