#pragma once
// What the win32 backend asks of Windows itself, apart from windows and the web view.

#include <expected>
#include <filesystem>
#include <string>

#include <windows.h>

namespace shell::win32 {

// The folder holding the running executable, without a trailing backslash.
std::expected<std::wstring, std::string> executable_folder();

// The user's local (not roaming) application data folder.
std::expected<std::filesystem::path, std::string> local_app_data();

// "{system text} (os error {code})".
std::string win32_error_text(DWORD code);

// Whether the process has a standard error stream that leads somewhere: a console, a file or a
// pipe. A GUI program started from the desktop has none.
bool has_standard_error();

// Tells the user why the program cannot go on: on standard error when there is one, else in a
// message box, since a desktop-started GUI program's standard error goes nowhere.
void report_fatal(const std::string& title, const std::string& text);

}  // namespace shell::win32
