#pragma once
// What every backend's App carries. Each backend keeps its own state behind `backend`.

#include <memory>

#include <shell/shell.hpp>

namespace shell {

struct App::Impl {
    AppConfiguration config;
    StateRegistry registry;
    SetupHook setup;
    std::shared_ptr<void> backend;

    template <class T>
    T& backend_as() {
        return *static_cast<T*>(backend.get());
    }
};

}  // namespace shell
