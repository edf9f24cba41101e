/*
 * Keeps the printer name and media size that the host puts in public fields, where a test can read
 * them back.
 */
#pragma once
// Print settings (fakes_print.cpp).

#include <string>

#include "fakes_common.hpp"

namespace fakes {

// Print settings as CreatePrintSettings makes them: empty printer name (the default printer).
class PrintSettings final : public ComObject<ICoreWebView2PrintSettings2Stub> {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE put_PrinterName(LPCWSTR name) override {
        // A failing code set here is returned before the store, so printer_name keeps its earlier
        // value.
        if (FAILED(printer_name_error)) {
            return printer_name_error;
        }
        // Null is stored as the empty name, because a std::wstring cannot be assigned from a null
        // pointer.
        printer_name = name != nullptr ? name : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PrinterName(LPWSTR* name) override {
        return co_string(printer_name, name);
    }
    HRESULT STDMETHODCALLTYPE put_MediaSize(COREWEBVIEW2_PRINT_MEDIA_SIZE value) override {
        media_size = value;
        return S_OK;
    }
    std::wstring printer_name;
    HRESULT printer_name_error = S_OK;
    COREWEBVIEW2_PRINT_MEDIA_SIZE media_size = COREWEBVIEW2_PRINT_MEDIA_SIZE_DEFAULT;
};

}  // namespace fakes
