// Work kept out of the web engine's event handlers. A source of its own, so that programs that
// only hand addresses over (the launcher's policy and its tests) need no backend.

#include "app_impl.hpp"

namespace shell {

AfterEventPoster after_event_poster = nullptr;

void after_current_event(std::function<void()> work) {
    if (!work) {
        return;
    }
    if (after_event_poster == nullptr || !after_event_poster(work)) {
        work();
    }
}

}  // namespace shell
