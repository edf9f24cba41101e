#pragma once
// A window's prints: whether each goes to the print dialog or straight to a printer, and how a
// direct print ended. Without a print handler every print opens the dialog.

#include <optional>
#include <string>

namespace shell {

// A print the window's page asked for: its top frame's window.print(), or Ctrl+P.
struct PrintRequest {
    std::string address;  // the page's address
    std::string title;    // the page's title; may be empty
};

// How the shell goes on with it: the print dialog (the engine's usual way), or straight to a
// printer without any dialog, with that printer's own paper and margins.
struct PrintChoice {
    bool direct = false;
    std::string printer;  // for a direct print; empty: the system's default printer
};

// Why a direct print did not happen. The shell then shows the print dialog for the same page.
enum class PrintFailure {
    NoSuchPrinter,     // no printer of the name asked for
    NoDefaultPrinter,  // none was named and the system has no default printer
    Engine,            // the engine or the printing system reported a failure
};

// How a direct print ended.
struct PrintResult {
    std::string printer;  // the name asked for, else the default printer's (empty: none)
    std::string title;    // the page's title; may be empty
    std::optional<PrintFailure> failure;
    std::string detail;  // the engine's own words about a failure, for the log; may be empty
};

class PrintHandler {
  public:
    virtual ~PrintHandler() = default;
    virtual PrintChoice choose(const PrintRequest& request) = 0;
    virtual void done(const PrintResult& result) = 0;
};

}  // namespace shell
