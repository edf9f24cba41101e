#pragma once
// What every fake WebView2 object of the win32 shell's tests is made of: COM reference counting
// and QueryInterface over the generated E_NOTIMPL bases, the stand-in runtime's message loop
// (fakes_loop.cpp), and the codes it answers with.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "com.hpp"
#include "webview2_stubs.hpp"

namespace fakes {

using shell::win32::ComPtr;

// Reference counting and QueryInterface for one SDK interface.
template <class Stub>
class ComObject : public Stub {
  public:
    using Interface = typename Stub::Interface;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Interface))) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --count_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  protected:
    virtual ~ComObject() = default;

    // QueryInterface of an object that also answers for the older versions its interface
    // extends, as the runtime's objects do.
    HRESULT answer_with_older(REFIID riid, void** object, std::initializer_list<IID> older) {
        if (object != nullptr) {
            for (const IID& version : older) {
                if (IsEqualIID(riid, version)) {
                    *object = static_cast<Interface*>(this);
                    this->AddRef();
                    return S_OK;
                }
            }
        }
        return ComObject::QueryInterface(riid, object);
    }

  private:
    std::atomic<ULONG> count_{1};
};

template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
    ComPtr<T> object;
    object.Attach(new T(std::forward<Args>(args)...));
    return object;
}

// A copy the caller frees with CoTaskMemFree, as the SDK's getters hand out.
HRESULT co_string(const std::wstring& text, LPWSTR* out);

// Keeps a handler for an event and gives its registration a token, as the SDK's add_ calls do.
template <class Handler>
HRESULT keep(std::vector<ComPtr<Handler>>& list, Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) {
        return E_POINTER;
    }
    list.emplace_back(handler);
    token->value = static_cast<std::int64_t>(list.size());
    return S_OK;
}

// --- the message loop ----------------------------------------------------------------------
// The runtime answers the host from the thread's message loop, never inside the call that asked
// (completion handlers, and the events a call sets off). `post` queues work the same way: it
// runs when the loop (the program's own, or settle() below) reaches it, each piece as a message
// of its own, so the program's messages can come in between.
void post(std::function<void()> work);
// Runs this thread's messages until no posted work is left (or `limit_ms` has passed); whether
// none is left.
bool settle(int limit_ms = 5000);
// Posted work not run yet.
std::size_t posted_work();

// What calls on a web view return once the browser process behind it has ended: the web view
// is no longer valid and must be replaced ("Process-related events in WebView2"); the page
// names no code, so the stand-in answers with the one the runtime gives a closed web view.
inline const HRESULT ENDED = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// What making a web view on a data folder returns while an ended browser process still holds
// it (HRESULT_FROM_WIN32(ERROR_BUSY), 0x800700AA; WebView2Feedback #2446, #1855).
inline const HRESULT FOLDER_IN_USE = HRESULT_FROM_WIN32(ERROR_BUSY);

// Runs `work` from the message loop after `delay_ms` (0: as soon as the loop gets to it), as the
// runtime's completions and events come; never inside the call that caused it.
void later(UINT delay_ms, std::function<void()> work);

}  // namespace fakes
