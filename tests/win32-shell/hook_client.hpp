/*
 * Builds a test window whose behaviour comes from plain callables. The builder passes title and
 * geometry straight on to the shell's own builder and gathers the callables in one shared client,
 * which is handed over at the end of the chain. From then on control runs the other way: the shell
 * asks the client for a handler per concern, gets either the client itself or null depending on
 * which callables are set, and its questions to that handler are forwarded to them. The accessors
 * therefore guard the forwarding methods, some of which call their hook without testing it.
 */
#pragma once
// A window for the tests, built with one hook per question the shell asks: each hook fills a
// std::function of a window client of the test's own, and build() gives the window that client.
// A concern none of whose hooks is set gets no handler (the engine's default), as in a program
// that leaves it alone. The application's own events (its log, the session's end) go through
// shell::Builder and the run events instead.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <shell/shell.hpp>

namespace hook_client {

// The zoom's bounds with the hook that hears each change.
struct ZoomPolicy {
    // Factors, not percentages: 1.0 is the page's natural size, so the defaults run from half of
    // it to three times it.
    double initial = 1.0;
    double min = 0.5;
    double max = 3.0;
    // May stay empty: the bounds then still apply and changes go unheard.
    std::function<void(double)> changed;
};

// One object plays every handler role. The handler bases are private, so outside code can reach
// them only through the accessors below, and a pointer they return is valid only as long as this
// client lives.
class Client final : public shell::WindowClient,
                     shell::NavigationHandler,
                     shell::DownloadHandler,
                     shell::PageHandler,
                     shell::PrintHandler,
                     shell::ZoomHandler,
                     shell::MenuHandler,
                     shell::LoadingHandler {
  public:
    std::function<bool(const url::Url&)> navigation_hook;
    std::function<shell::NewWindowResponse(const url::Url&, const shell::WindowFeatures&)>
        new_window_hook;
    std::function<bool(const shell::PermissionRequest&)> permission_hook;
    std::function<std::optional<std::filesystem::path>(const shell::DownloadRequest&)>
        download_hook;
    // Heard only when download_hook is set too, since downloads() looks at that one alone;
    // print_done_hook depends on print_hook in the same way.
    std::function<std::optional<shell::DownloadNotice>(const shell::DownloadResult&)> done_hook;
    std::function<void(shell::Page&, const shell::PageProblem&)> problem_hook;
    std::function<void(shell::Page&, const shell::LoadFailure&)> load_failed_hook;
    std::function<shell::PrintChoice(const shell::PrintRequest&)> print_hook;
    std::function<void(const shell::PrintResult&)> print_done_hook;
    std::optional<ZoomPolicy> zoom_policy;
    std::vector<shell::MenuCheck> checks;
    std::function<std::optional<std::chrono::milliseconds>(const url::Url&)> progress_line_hook;

    // Any one of the three hooks brings in the whole handler, so the questions without a hook need
    // answers of their own. With only permission_hook set, for example, navigations are allowed
    // and new windows denied.
    shell::NavigationHandler* navigation() override {
        return navigation_hook || new_window_hook || permission_hook ? this : nullptr;
    }
    shell::DownloadHandler* downloads() override { return download_hook ? this : nullptr; }
    shell::PageHandler* page() override {
        return problem_hook || load_failed_hook ? this : nullptr;
    }
    shell::PrintHandler* print() override { return print_hook ? this : nullptr; }
    shell::ZoomHandler* zoom() override { return zoom_policy ? this : nullptr; }
    shell::MenuHandler* menu() override { return checks.empty() ? nullptr : this; }
    shell::LoadingHandler* loading() override { return progress_line_hook ? this : nullptr; }

  private:
    bool allow(const url::Url& target) override {
        return !navigation_hook || navigation_hook(target);
    }
    shell::NewWindowResponse new_window(const url::Url& target,
                                        const shell::WindowFeatures& features) override {
        return new_window_hook ? new_window_hook(target, features) : shell::NewWindowResponse::Deny;
    }
    bool permit(const shell::PermissionRequest& request) override {
        // Without a hook the answer is no, and the short circuit keeps an empty std::function from
        // being called, which would throw std::bad_function_call.
        return permission_hook && permission_hook(request);
    }
    std::optional<std::filesystem::path> destination(
        const shell::DownloadRequest& request) override {
        // Called untested: downloads() gives out this handler only when the hook is set. choose()
        // and progress_line_after() rely on their accessors in the same way.
        return download_hook(request);
    }
    std::optional<shell::DownloadNotice> finished(const shell::DownloadResult& result) override {
        return done_hook ? done_hook(result) : std::nullopt;
    }
    void problem(shell::Page& page, const shell::PageProblem& problem) override {
        if (problem_hook) {
            problem_hook(page, problem);
        }
    }
    void load_failed(shell::Page& page, const shell::LoadFailure& failure) override {
        if (load_failed_hook) {
            load_failed_hook(page, failure);
        }
    }
    shell::PrintChoice choose(const shell::PrintRequest& request) override {
        return print_hook(request);
    }
    void done(const shell::PrintResult& result) override {
        if (print_done_hook) {
            print_done_hook(result);
        }
    }
    shell::ZoomBounds bounds() override {
        // Dereferences the optional unchecked, relying on zoom() having returned null when there
        // is no policy.
        return {zoom_policy->initial, zoom_policy->min, zoom_policy->max};
    }
    void changed(double factor) override {
        if (zoom_policy->changed) {
            zoom_policy->changed(factor);
        }
    }
    std::vector<shell::MenuCheck> check_items() override { return checks; }
    std::optional<std::chrono::milliseconds> progress_line_after(const url::Url& target) override {
        return progress_line_hook(target);
    }
};

// shell::WindowBuilder's geometry and title, and a hook for each question.
class WindowBuilder {
  public:
    WindowBuilder(shell::App& app, std::string label, url::Url url)
        : builder_(app, std::move(label), std::move(url)) {}

    WindowBuilder& title(std::string title) {
        builder_.title(std::move(title));
        return *this;
    }
    WindowBuilder& inner_size(double width, double height) {
        builder_.inner_size(width, height);
        return *this;
    }
    WindowBuilder& min_inner_size(double width, double height) {
        builder_.min_inner_size(width, height);
        return *this;
    }
    WindowBuilder& center() {
        builder_.center();
        return *this;
    }
    WindowBuilder& prevent_overflow_margin(double width, double height) {
        builder_.prevent_overflow_margin(width, height);
        return *this;
    }
    // The parameter takes its type from the client's field, so a changed hook signature needs
    // editing in one place only.
    WindowBuilder& on_navigation(decltype(Client::navigation_hook) hook) {
        client_->navigation_hook = std::move(hook);
        return *this;
    }
    WindowBuilder& on_new_window(decltype(Client::new_window_hook) hook) {
        client_->new_window_hook = std::move(hook);
        return *this;
    }
    WindowBuilder& on_permission(decltype(Client::permission_hook) hook) {
        client_->permission_hook = std::move(hook);
        return *this;
    }
    // An empty done is fine, but an empty destination leaves the window without a download
    // handler, and done is then never called.
    WindowBuilder& on_download(decltype(Client::download_hook) destination,
                               decltype(Client::done_hook) done) {
        client_->download_hook = std::move(destination);
        client_->done_hook = std::move(done);
        return *this;
    }
    WindowBuilder& on_page_problem(decltype(Client::problem_hook) hook) {
        client_->problem_hook = std::move(hook);
        return *this;
    }
    WindowBuilder& on_load_failed(decltype(Client::load_failed_hook) hook) {
        client_->load_failed_hook = std::move(hook);
        return *this;
    }
    WindowBuilder& on_print(decltype(Client::print_hook) choose,
                            decltype(Client::print_done_hook) done) {
        client_->print_hook = std::move(choose);
        client_->print_done_hook = std::move(done);
        return *this;
    }
    WindowBuilder& zoom(ZoomPolicy policy) {
        client_->zoom_policy = std::move(policy);
        return *this;
    }
    WindowBuilder& progress_line(decltype(Client::progress_line_hook) hook) {
        client_->progress_line_hook = std::move(hook);
        return *this;
    }
    // Adds to the list where the other setters replace: two calls give two items, in call order.
    WindowBuilder& menu_check(shell::MenuCheck item) {
        client_->checks.push_back(std::move(item));
        return *this;
    }

    // The client is shared, not copied, so a setter called on this builder afterwards would also
    // change the hooks of the client already handed over. A failure comes back as the shell's
    // builder reports it.
    std::expected<shell::Window, std::string> build() {
        builder_.client(client_);
        return builder_.build();
    }

  private:
    shell::WindowBuilder builder_;
    // Made along with the builder so that setters can fill it in any order before build(). Shared
    // ownership lets it outlive the builder, which in a chained call is a temporary gone at the
    // end of the statement.
    std::shared_ptr<Client> client_ = std::make_shared<Client>();
};

// The run events a test follows, without their data: ready and exit (session-end steps are
// followed on their own).
enum class Event { Ready, Exit };

}  // namespace hook_client
