#include <windows.h>

#include <os/os.hpp>

namespace os {

bool run_on_thread(std::size_t stack_size, const std::function<void()>& work) {
    // The size is reserved, not committed: the thread's stack grows into it as needed.
    HANDLE thread = CreateThread(
        nullptr, stack_size,
        [](void* arg) -> DWORD {
            (*static_cast<const std::function<void()>*>(arg))();
            return 0;
        },
        const_cast<std::function<void()>*>(&work), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        return false;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

}  // namespace os
