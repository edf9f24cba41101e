// Backend-independent parts of the shell: the application record and the window request.

#include <cstdlib>

#include "app_impl.hpp"

namespace shell {

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

StateRegistry& App::registry() const {
    return impl_->registry;
}
const AppConfiguration& App::config() const {
    return impl_->config;
}

std::optional<int> App::termination_signal() const {
    return impl_->termination_signal;
}

void App::run(RunCallback on_event) {
    std::exit(run_return(std::move(on_event)));
}

Builder::Builder() = default;

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

WindowBuilder::WindowBuilder(App& app, std::string label, url::Url url)
    : app_(app), request_(std::move(label), std::move(url)) {}

WindowBuilder& WindowBuilder::title(std::string title) {
    request_.title = std::move(title);
    return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
    request_.inner_size = LogicalSize{width, height};
    return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
    request_.min_inner_size = LogicalSize{width, height};
    return *this;
}
WindowBuilder& WindowBuilder::center() {
    request_.center = true;
    return *this;
}
WindowBuilder& WindowBuilder::prevent_overflow_margin(double width, double height) {
    request_.overflow_margin = LogicalSize{width, height};
    return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHook hook) {
    request_.navigation = std::move(hook);
    return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook) {
    request_.new_window = std::move(hook);
    return *this;
}

WindowBuilder& WindowBuilder::on_permission(PermissionHook hook) {
    request_.permission = std::move(hook);
    return *this;
}

WindowBuilder& WindowBuilder::on_notice(NoticeHook hook) {
    request_.notice = std::move(hook);
    return *this;
}

WindowBuilder& WindowBuilder::on_download(DownloadHook destination, DownloadDoneHook done) {
    request_.download = std::move(destination);
    request_.download_done = std::move(done);
    return *this;
}

WindowBuilder& WindowBuilder::on_page_problem(PageProblemHook hook) {
    request_.page_problem = std::move(hook);
    return *this;
}

WindowBuilder& WindowBuilder::on_load_failed(LoadFailedHook hook) {
    request_.load_failed = std::move(hook);
    return *this;
}

WindowBuilder& WindowBuilder::zoom(ZoomPolicy policy) {
    request_.zoom = std::move(policy);
    return *this;
}

double ZoomPolicy::held(double factor) const {
    if (!(factor == factor)) {
        return 1.0;
    }
    return factor < min ? min : (factor > max ? max : factor);
}

WindowBuilder& WindowBuilder::on_session_end(std::string hold_reason, SessionEndHook hook) {
    request_.session_end_reason = std::move(hold_reason);
    request_.session_end = std::move(hook);
    return *this;
}

WindowBuilder& WindowBuilder::on_print(PrintHook choose, PrintDoneHook done) {
    request_.print = std::move(choose);
    request_.print_done = std::move(done);
    return *this;
}

WindowBuilder& WindowBuilder::menu_check(MenuCheck item) {
    request_.menu_checks.push_back(std::move(item));
    return *this;
}

}  // namespace shell
