#pragma once
// The till's preferences: `preferencias.json` in the data folder, beside the log. A person may
// write it by hand before the first start; the program reads it once per run and writes it back
// whole, atomically, keeping every key it does not know. A file it cannot read is logged and
// left exactly as it is for the rest of the run.
//
// A new preference is a member of `Preferences` with its default, one line in `read_values` and
// one in `write_values` (preferences.cpp).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <shell/shell.hpp>

namespace quillora {

inline constexpr std::string_view PREFERENCES_FILE_NAME = "preferencias.json";
// Far beyond any hand-written file; a larger one is not read.
inline constexpr std::size_t PREFERENCES_MAX_BYTES = 64 * 1024;

struct Preferences {
    // `impresion_directa`: receipts go straight to the printer, without the print dialog.
    bool impresion_directa = false;
    // `impresora`: the printer's name; none (the key absent, null or empty) is the system's
    // default printer.
    std::optional<std::string> impresora;
    // `zoom`: the main window's zoom, 1.0 being 100 %; held within 50 %–300 % when used.
    double zoom = 1.0;

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

// `preferencias.json` in the data folder.
std::filesystem::path preferences_path();

// What one reading of the file found.
struct PreferencesReading {
    Preferences values;                // the defaults, unless the file was read without fault
    std::optional<std::string> fault;  // why the file cannot be used (Spanish), when it cannot
    nlohmann::ordered_json document;   // the file's whole object, unknown keys included
};

// Reads the file. Missing: the defaults and no fault. Unreadable, not JSON, not an object, or
// a known key of the wrong type: the defaults, and the fault.
PreferencesReading read_preferences(const std::filesystem::path& file);

// The document with the known keys set from `values` (a printer of none removes `impresora`);
// every other key stays where and as it was.
nlohmann::ordered_json preferences_document(nlohmann::ordered_json document,
                                            const Preferences& values);

// The log line for a file that cannot be used.
std::string preferences_fault_line(const std::filesystem::path& file, std::string_view fault);

// The preferences of one run, held by the application's state registry. Read once when made
// (a fault gets its one log line); each change is written at once, unless the file could not be
// read at the start, in which case the change holds for this run only and the file stays as it
// was.
class TillPreferences {
  public:
    explicit TillPreferences(std::filesystem::path file);

    const Preferences& values() const { return values_; }

    // Applies `change` and writes the file. The file is read again just before, so keys that
    // someone added meanwhile stay; should it have become unreadable, it is left alone. Every
    // failure is one log line; the change holds for the run in any case.
    void change(const std::function<void(Preferences&)>& change);

  private:
    std::filesystem::path file_;
    Preferences values_;
    bool file_usable_ = true;
};

// The run's preferences, held by the application: read from preferences_path() on the first
// call. Main thread only.
TillPreferences& till_preferences(shell::App& app);

}  // namespace quillora
