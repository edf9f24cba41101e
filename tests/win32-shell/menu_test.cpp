// The web view's context menu on the stand-in runtime: what the window leaves of the runtime's
// own items.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <shell/shell.hpp>

#include "stand_in_fixture.hpp"

namespace {

using stand_in::Win32Shell;
using stand_in::window_titled;

TEST_F(Win32Shell, TheContextMenuKeepsEditingSpellingAndReloadOnly) {
    struct Case {
        std::vector<std::wstring> offered, left;
    };
    const std::vector<Case> cases = {
        // Over the page: history, saving, printing and inspecting go.
        {{L"back", L"forward", L"reload", L"-", L"saveAs", L"print", L"createQrCode", L"-",
          L"inspectElement"},
         {L"reload"}},
        // Over a link: opening and saving it go, copying its address stays.
        {{L"openLinkInNewWindow", L"saveLinkAs", L"copyLinkLocation", L"-", L"copy", L"-",
          L"inspectElement"},
         {L"copyLinkLocation", L"-", L"copy"}},
        // In a text field with a misspelt word.
        {{L"spellCheck", L"-", L"emoji", L"-", L"undo", L"redo", L"-", L"cut", L"copy", L"paste",
          L"pasteAndMatchStyle", L"selectAll", L"-", L"inspectElement"},
         {L"spellCheck", L"-", L"emoji", L"-", L"undo", L"redo", L"-", L"cut", L"copy", L"paste",
          L"pasteAndMatchStyle", L"selectAll"}},
        // Over an image, and a name this code has never heard of.
        {{L"openImageInNewWindow", L"saveImageAs", L"copyImage", L"copyImageLocation", L"-",
          L"share", L"webCapture", L"algoNuevo"},
         {L"copyImage", L"copyImageLocation"}},
    };
    run([&](shell::App& app) { return plain_window(app, "menu"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            for (const Case& c : cases) {
                EXPECT_EQ(webview.context_menu(c.offered), c.left)
                    << shell::win32::narrow(c.offered.front());
            }
            PostMessageW(window_titled(L"menu"), WM_CLOSE, 0, 0);
        });
}

}  // namespace
