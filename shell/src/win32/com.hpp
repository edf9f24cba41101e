#pragma once
// Small COM helpers for the win32 backend: handler objects from lambdas, strings that the SDK
// hands out with CoTaskMemAlloc, and UTF-8 / UTF-16 conversion at the API's edge.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <wrl/client.h>

#include "webview2_sdk.hpp"

namespace shell::win32 {

using Microsoft::WRL::ComPtr;

// A COM object implementing one of the SDK's single-method handler interfaces (Invoke) with a
// function. Reference counted like any COM object; made with make_handler.
template <class Interface, class Signature = decltype(&Interface::Invoke)>
class Handler;

template <class Interface, class... Args>
class Handler<Interface, HRESULT (Interface::*)(Args...)> final : public Interface {
  public:
    explicit Handler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Interface))) {
            *object = static_cast<Interface*>(this);
            AddRef();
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
    // Holds itself while it runs: closing a web view from inside one of its handlers lets go
    // of every handler of that web view, this one included.
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        AddRef();
        const HRESULT hr = function_(args...);
        Release();
        return hr;
    }

  private:
    ~Handler() = default;
    std::atomic<ULONG> count_{1};
    std::function<HRESULT(Args...)> function_;
};

// A new handler with one reference, owned by the returned pointer.
template <class Interface, class Function>
ComPtr<Interface> make_handler(Function function) {
    ComPtr<Interface> handler;
    handler.Attach(new Handler<Interface>(std::move(function)));
    return handler;
}

// A string that the SDK allocated with CoTaskMemAlloc; freed once.
class CoString {
  public:
    CoString() = default;
    CoString(const CoString&) = delete;
    CoString& operator=(const CoString&) = delete;
    ~CoString() { CoTaskMemFree(text_); }

    LPWSTR* out() {
        CoTaskMemFree(std::exchange(text_, nullptr));
        return &text_;
    }
    const wchar_t* get() const { return text_; }
    std::wstring_view view() const {
        return text_ != nullptr ? std::wstring_view(text_) : std::wstring_view();
    }

  private:
    LPWSTR text_ = nullptr;
};

// Ill-formed input becomes U+FFFD, never an error.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "0x80070002" for the record of a failed call.
std::string hresult_text(HRESULT hr);

}  // namespace shell::win32
