#pragma once
// One running instance per user and name: a lock that the system lets go of however the holder
// ends, and a private channel through which a later start asks the holder to show its window.
//
// Linux: an advisory lock (flock) on a file, and a Unix socket beside it, both in a folder of
// the user's own (mode 0700) named after the instance: in $XDG_RUNTIME_DIR when the user has a
// usable one, otherwise in the folder the caller names. Windows: a named mutex in the session's
// namespace (Local\<name>) and a message-only window of a class named after it, owned by a
// thread of the holder's.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace os {

// Held by the running instance. Dropping it lets go of the lock.
class InstanceLock {
  public:
    struct State;
    explicit InstanceLock(std::unique_ptr<State> state);
    InstanceLock(InstanceLock&&) noexcept;
    InstanceLock& operator=(InstanceLock&&) noexcept;
    ~InstanceLock();

    const State& state() const { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

struct LockRefused {
    bool held_elsewhere = false;  // another process holds it: the usual reason
    std::string text;             // otherwise, what went wrong, ready for a message
};

// Takes the lock `name` without waiting. `fallback_folder` is where its folder goes when the
// platform wants one and the user has no runtime folder (Windows needs none).
std::expected<InstanceLock, LockRefused> try_lock_instance(
    std::string_view name, const std::filesystem::path& fallback_folder);

// Answers requests to show the window, for the holder of a lock, until it is dropped.
class ShowRequestListener {
  public:
    struct State;
    explicit ShowRequestListener(std::unique_ptr<State> state);
    ShowRequestListener(ShowRequestListener&&) noexcept;
    ShowRequestListener& operator=(ShowRequestListener&&) noexcept;
    ~ShowRequestListener();  // stops answering; waits for a request being handled

  private:
    std::unique_ptr<State> state_;
};

// `on_request` runs on the listener's own thread, once per request, with the requester's
// activation token (X11 startup id or Wayland activation token; empty when it had none), and
// must return soon: the requester waits for the answer.
using ShowRequestHandler = std::function<void(const std::string& activation_token)>;
std::expected<ShowRequestListener, std::string> listen_for_show_requests(
    const InstanceLock& lock, ShowRequestHandler on_request);

// Asks the holder of the lock `name` to show its window, and lets it take the foreground (on
// Windows: AllowSetForegroundWindow for its process). True once the holder has answered; false
// when nothing answered within `timeout`.
bool ask_instance_to_show(std::string_view name, const std::filesystem::path& fallback_folder,
                          std::string_view activation_token, std::chrono::milliseconds timeout);

// The path in the form an installation is known by: on Windows its long form (no 8.3 short
// names; the path as it is when that fails); elsewhere unchanged.
std::filesystem::path long_form(const std::filesystem::path& path);

// The activation token this process was started with, to hand to the instance that shows its
// window instead (empty when there is none, and always on Windows).
std::string activation_token();

}  // namespace os
