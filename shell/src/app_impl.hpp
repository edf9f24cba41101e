#pragma once
// What every backend's App carries. Each backend keeps its own state behind `backend`.

#include <memory>
#include <optional>

#include <shell/shell.hpp>

namespace shell {

struct App::Impl {
    AppConfiguration config;
    StateRegistry registry;
    SetupHook setup;
    std::shared_ptr<void> backend;
    NoticeHook notice;               // the application's log, for what the shell did on its own
    std::string session_end_reason;  // empty: a session end is not held

    // A line through `notice`, when there is one.
    void tell(const std::string& line) const {
        if (notice) {
            notice(line);
        }
    }

    template <class T>
    T& backend_as() {
        return *static_cast<T*>(backend.get());
    }
};

// Set by a backend whose engine forbids modal work inside its events: takes `work` and answers
// true when it will run it later, false to have it run at once.
using AfterEventPoster = bool (*)(std::function<void()>& work);
extern AfterEventPoster after_event_poster;

}  // namespace shell
