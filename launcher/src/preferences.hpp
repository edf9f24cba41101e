#pragma once
// The till's preferences: `preferencias.json` in the data folder, beside the log. A person may
// write it by hand, before the first start or while the till runs; the program reads it once per
// run and, when it changes a preference, writes back only the keys it changed itself, atomically:
// every other key, known or not, stays as the file has it at that moment. A file it cannot read
// is logged and left exactly as it is for the rest of the run.
//
// A new preference is a member of `Preferences` with its default, one line in `read_values` and
// one entry in `KNOWN_KEYS` (preferences.cpp).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <shell/shell.hpp>

namespace quillora {

inline constexpr std::string_view PREFERENCES_FILE_NAME = "preferencias.json";
// Far beyond any hand-written file; a larger one is not read.
inline constexpr std::size_t PREFERENCES_MAX_BYTES = 64 * 1024;
// A change made in steps (the zoom, one per Ctrl+wheel notch) is written once no further step
// came for this long.
inline constexpr std::chrono::milliseconds PREFERENCES_QUIET_PERIOD{500};

struct Preferences {
    // `impresion_directa`: receipts go straight to the printer, without the print dialog.
    bool impresion_directa = false;
    // `impresora`: the printer's name; none (the key absent, null or empty) is the system's
    // default printer.
    std::optional<std::string> impresora;
    // `zoom`: the main window's zoom, 1.0 being 100 %; held within 50 %–300 % when used.
    double zoom = 1.0;
    // `ventana`: the main window as it was left, an object: `estado` ("normal", "maximizada" or
    // "pantalla_completa") and, for the normal state's place, `x` and `y` (the frame's top-left
    // corner on the desktop, physical pixels) with `ancho` and `alto` (the client area, logical
    // pixels), all four or none. Absent: the first start's centred window.
    std::optional<shell::WindowPlacement> ventana = std::nullopt;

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

// The log line for a file that cannot be used.
std::string preferences_fault_line(const std::filesystem::path& file, std::string_view fault);

// The preferences of one run, held by the application's state registry. Read once when made
// (a fault gets its one log line). A write reads the file again just before and sets only the
// keys the program changed since its last write; the other known keys are taken from the file
// into the run's values, so a technician's edit meanwhile is followed (a printer renamed by hand
// is the one the next receipt goes to). A file that could not be read at the start is never
// written that run, nor one that became unreadable: the change holds for the run only, and each
// such write is one log line. A write that fails keeps its keys marked, so the next one (at the
// latest the close) tries them again.
//
// Used from the window's thread; the writes of changes made in steps run on a thread of the
// object's own, one writer at a time.
class TillPreferences {
  public:
    explicit TillPreferences(std::filesystem::path file,
                             std::chrono::milliseconds quiet_period = PREFERENCES_QUIET_PERIOD);
    // Writes what is pending, as flush() does.
    ~TillPreferences();
    TillPreferences(const TillPreferences&) = delete;
    TillPreferences& operator=(const TillPreferences&) = delete;

    // A copy: a write may take a key edited by hand into the values from the writer's thread.
    Preferences values() const;

    // Applies `change` and writes the changed keys at once (with any others still pending).
    void change(const std::function<void(Preferences&)>& change);

    // Applies `change` and only wakes the writer: the file is written once `quiet_period` has
    // passed with no further such change, or at flush(). Until flush() it never reads or writes
    // the file itself.
    void change_when_settled(const std::function<void(Preferences&)>& change);

    // Writes what is pending at once and ends the writer; a later change_when_settled writes at
    // once. For the end of the run.
    void flush();

  private:
    // Applies `change` to the values and marks the keys it changed; under `values_lock_`.
    void apply(const std::function<void(Preferences&)>& change);
    // Writes the keys marked, if any: one writer at a time.
    void write_pending();
    void settle_and_write();

    const std::filesystem::path file_;
    const std::chrono::milliseconds quiet_period_;

    std::mutex write_lock_;    // held through each write, so there is one writer at a time
    bool file_usable_ = true;  // under write_lock_ (and set before any thread starts)

    mutable std::mutex values_lock_;  // guards everything below
    Preferences values_;
    unsigned changed_ = 0;  // the keys changed by the program and not yet written, as bits
    std::chrono::steady_clock::time_point last_settling_change_;
    bool settling_ = false;  // a change_when_settled waits for its quiet period
    bool closed_ = false;    // flush() has run: no writer thread any more
    std::condition_variable wake_;
    std::thread writer_;  // started by the first change_when_settled
};

// The run's preferences, held by the application: read from preferences_path() on the first
// call. Main thread only.
TillPreferences& till_preferences(shell::App& app);

// At the end of the run: what is pending is written now (nothing when the run never made its
// preferences).
void flush_till_preferences(shell::App& app);

}  // namespace quillora
