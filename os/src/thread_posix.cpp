/*
 * Runs a callable to completion on a temporary POSIX thread with the requested stack size while
 * the caller waits; false means the work never ran.
 */
#include <pthread.h>

#include <os/os.hpp>

namespace os {

bool run_on_thread(std::size_t stack_size, const std::function<void()>& work) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_t thread;
    // A size below PTHREAD_STACK_MIN is rejected here, and no thread is then started.
    const bool created = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                         pthread_create(
                             &thread, &attr,
                             [](void* arg) -> void* {
                                 (*static_cast<const std::function<void()>*>(arg))();
                                 return nullptr;
                             },
                             const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attr);
    if (!created) {
        return false;
    }
    // The thread holds only a pointer to `work`, so returning before it ends could leave that
    // dangling.
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace os
