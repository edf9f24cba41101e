// The stand-in controller's accelerator keys.

#include "fakes.hpp"

#include <vector>

namespace fakes {

namespace {

// Plays one key press on the controller. press_key makes fresh args, passes them to each
// registered handler in turn and returns whether they were left marked as handled. The handlers
// share that one object, so a later one sees an earlier one's put_Handled and can undo it.
class AcceleratorArgs final : public ComObject<ICoreWebView2AcceleratorKeyPressedEventArgsStub> {
  public:
    AcceleratorArgs(UINT key, bool repeat) : key_(key), repeat_(repeat) {}
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
        *kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
        *key = key_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* status) override {
        *status = COREWEBVIEW2_PHYSICAL_KEY_STATUS{};
        status->RepeatCount = 1;
        // This flag alone tells a repeat from a first press: a held key gives TRUE, a fresh one
        // FALSE, and RepeatCount is 1 for both.
        status->WasKeyDown = repeat_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        *value = handled ? TRUE : FALSE;
        return S_OK;
    }
    bool handled = false;

  private:
    UINT key_;
    bool repeat_;
};

}  // namespace

// ICoreWebView2Controller::add_AcceleratorKeyPressed: raised for keys the web view would treat
// as accelerators, before the runtime's own handling.
HRESULT Controller::add_AcceleratorKeyPressed(
    ICoreWebView2AcceleratorKeyPressedEventHandler* handler, EventRegistrationToken* token) {
    return webview->fails("AcceleratorKeyPressed") ? E_FAIL
                                                   : keep(accelerator_key_pressed, handler, token);
}

bool Controller::press_key(UINT virtual_key, bool repeat) {
    auto args = make<AcceleratorArgs>(virtual_key, repeat);
    // The copy keeps the loop valid if a handler registers another; the new one is first called at
    // the next press.
    for (const auto& handler : std::vector(accelerator_key_pressed)) {
        handler->Invoke(this, args.Get());
    }
    return args->handled;
}

}  // namespace fakes
