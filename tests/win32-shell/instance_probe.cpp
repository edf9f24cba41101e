// The launcher as a cashier starts it (its own entry on the win32 shell), with fake WebView2
// objects in place of the runtime that Wine lacks: the running program for the tests of a
// second start and of the setup program while the program runs.

#include "fakes.hpp"
#include "startup.hpp"

int main() {
    fakes::Loader fake;
    shell::win32::webview2_loader() = fake.loader();
    return quillora::entry();
}
