// Backend-independent parts of the shell: the application record, its builder's settings and
// the window request.

#include <cstdlib>

#include "app_impl.hpp"

namespace shell {

// Holds the part of the application record, its settings and the window request that needs no
// backend. A builder gathers the setup hook, notice hook and hold reason, and copies them into an
// App::Impl, which an App then owns through its unique_ptr. Moving an App hands that record over,
// so the source must not be asked for its registry or configuration afterwards. Window settings
// gather in a WindowRequest in the same way.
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

void App::run(RunCallback on_event) {
    // std::exit ends the process without unwinding the stack, so destructors of the callers' local
    // objects do not run.
    std::exit(run_return(std::move(on_event)));
}

Builder::Builder() = default;

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::notice(NoticeHook hook) {
    notice_ = std::move(hook);
    return *this;
}

Builder& Builder::hold_session_end(std::string reason) {
    hold_reason_ = std::move(reason);
    return *this;
}

std::unique_ptr<App::Impl> Builder::new_impl(AppConfiguration config) const {
    auto impl = std::make_unique<App::Impl>();
    impl->config = std::move(config);
    // The hooks are copied because this method is const: the builder keeps its settings.
    impl->setup = setup_;
    impl->notice = notice_;
    impl->session_end_reason = hold_reason_;
    return impl;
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
WindowBuilder& WindowBuilder::client(std::shared_ptr<WindowClient> client) {
    // A null client is ignored, so the request keeps the one it has and is never without a client.
    if (client) {
        request_.client = std::move(client);
    }
    return *this;
}

double ZoomBounds::held(double factor) const {
    // NaN is the one value unequal to itself. Without this test both comparisons below would be
    // false and NaN would be returned.
    if (!(factor == factor)) {
        return 1.0;
    }
    // With the default bounds, 0.2 gives 0.5 and 5.0 gives 3.0.
    return factor < min ? min : (factor > max ? max : factor);
}

}  // namespace shell
