#include "preferences.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

#include <os/os.hpp>

#include "data-dir.hpp"
#include "text.hpp"

namespace quillora {
namespace {

using Json = nlohmann::ordered_json;

// Each reader leaves `out` alone when the key is absent or null (its default stays) and
// returns the fault when the key holds another type.
std::optional<std::string> read_bool(const Json& document, const char* key, bool& out) {
    const auto it = document.find(key);
    if (it == document.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_boolean()) {
        return "\"" + std::string(key) + "\" debe ser true o false";
    }
    out = it->get<bool>();
    return std::nullopt;
}

std::optional<std::string> read_text(const Json& document, const char* key,
                                     std::optional<std::string>& out) {
    const auto it = document.find(key);
    if (it == document.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        return "\"" + std::string(key) + "\" debe ser un texto entre comillas";
    }
    std::string text = it->get<std::string>();
    if (!text.empty()) {
        out = std::move(text);
    }
    return std::nullopt;
}

std::optional<std::string> read_number(const Json& document, const char* key, double& out) {
    const auto it = document.find(key);
    if (it == document.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_number() || !(it->get<double>() > 0)) {
        return "\"" + std::string(key) + "\" debe ser un número mayor que 0 (1.0 es 100 %)";
    }
    out = it->get<double>();
    return std::nullopt;
}

constexpr std::pair<shell::WindowMode, const char*> WINDOW_MODES[] = {
    {shell::WindowMode::Normal, "normal"},
    {shell::WindowMode::Maximized, "maximizada"},
    {shell::WindowMode::FullScreen, "pantalla_completa"},
};

std::optional<std::string> read_window(const Json& document, const char* key,
                                       std::optional<shell::WindowPlacement>& out) {
    const auto it = document.find(key);
    if (it == document.end() || it->is_null()) {
        return std::nullopt;
    }
    const std::string name(key);
    const std::string shape = "\"" + name +
                              "\" debe ser un objeto con \"estado\" (\"normal\", \"maximizada\" o "
                              "\"pantalla_completa\") y, juntos o ninguno, \"x\", \"y\", "
                              "\"ancho\" y \"alto\"";
    if (!it->is_object()) {
        return shape;
    }
    shell::WindowPlacement placement;
    const auto mode = it->find("estado");
    if (mode == it->end() || !mode->is_string()) {
        return shape;
    }
    const auto known =
        std::ranges::find(WINDOW_MODES, mode->get<std::string>(),
                          [](const auto& entry) { return std::string(entry.second); });
    if (known == std::end(WINDOW_MODES)) {
        return shape;
    }
    placement.mode = known->first;
    const char* const fields[] = {"x", "y", "ancho", "alto"};
    const auto present =
        std::ranges::count_if(fields, [&](const char* f) { return it->contains(f); });
    if (present == 4) {
        const Json& x = (*it)["x"];
        const Json& y = (*it)["y"];
        const Json& width = (*it)["ancho"];
        const Json& height = (*it)["alto"];
        const auto coordinate = [](const Json& v) {
            return v.is_number_integer() && v.get<std::int64_t>() >= INT32_MIN &&
                   v.get<std::int64_t>() <= INT32_MAX;
        };
        const auto extent = [](const Json& v) { return v.is_number() && v.get<double>() > 0; };
        if (!coordinate(x) || !coordinate(y) || !extent(width) || !extent(height)) {
            return shape;
        }
        placement.normal = shell::NormalPlace{static_cast<std::int32_t>(x.get<std::int64_t>()),
                                              static_cast<std::int32_t>(y.get<std::int64_t>()),
                                              width.get<double>(), height.get<double>()};
    } else if (present != 0) {
        return shape;
    }
    out = placement;
    return std::nullopt;
}

// Every fault of the known keys, joined, so that one log line tells all there is to mend.
std::optional<std::string> read_values(const Json& document, Preferences& out) {
    std::string faults;
    for (auto fault :
         {read_bool(document, "impresion_directa", out.impresion_directa),
          read_text(document, "impresora", out.impresora), read_number(document, "zoom", out.zoom),
          read_window(document, "ventana", out.ventana)}) {
        if (fault) {
            faults += (faults.empty() ? "" : "; ") + *fault;
        }
    }
    return faults.empty() ? std::nullopt : std::optional(faults);
}

// Each known key: its bit among the keys the program changed, whether two sets of values differ
// in it, taking it from one set into another, and putting it into the file's document.
struct KnownKey {
    unsigned bit;
    bool (*differs)(const Preferences&, const Preferences&);
    void (*take)(Preferences& into, const Preferences& from);
    void (*write)(const Preferences& values, Json& document);
};

// 1360 rather than 1360.0, as a person would write a size by hand.
Json whole_if_whole(double value) {
    if (value == std::floor(value) && std::abs(value) < 1e9) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

template <auto Member>
bool differs(const Preferences& a, const Preferences& b) {
    return a.*Member != b.*Member;
}

template <auto Member>
void take(Preferences& into, const Preferences& from) {
    into.*Member = from.*Member;
}

const KnownKey KNOWN_KEYS[] = {
    {1u << 0, differs<&Preferences::impresion_directa>, take<&Preferences::impresion_directa>,
     [](const Preferences& values, Json& document) {
         document["impresion_directa"] = values.impresion_directa;
     }},
    {1u << 1, differs<&Preferences::impresora>, take<&Preferences::impresora>,
     [](const Preferences& values, Json& document) {
         // No printer named is the key's absence, not an empty name.
         if (values.impresora) {
             document["impresora"] = *values.impresora;
         } else {
             document.erase("impresora");
         }
     }},
    {1u << 2, differs<&Preferences::zoom>, take<&Preferences::zoom>,
     [](const Preferences& values, Json& document) {
         // 100 % is the key's absence, as a file written by hand would leave it.
         if (values.zoom != 1.0) {
             document["zoom"] = values.zoom;
         } else {
             document.erase("zoom");
         }
     }},
    {1u << 3, differs<&Preferences::ventana>, take<&Preferences::ventana>,
     [](const Preferences& values, Json& document) {
         if (!values.ventana) {
             document.erase("ventana");
             return;
         }
         Json window = Json::object();
         for (const auto& [mode, name] : WINDOW_MODES) {
             if (mode == values.ventana->mode) {
                 window["estado"] = name;
             }
         }
         if (const auto& normal = values.ventana->normal) {
             window["x"] = normal->x;
             window["y"] = normal->y;
             window["ancho"] = whole_if_whole(normal->width);
             window["alto"] = whole_if_whole(normal->height);
         }
         document["ventana"] = std::move(window);
     }},
};

// "no es JSON válido (línea 3, columna 7)": where the parser stopped, counted as an editor does.
std::string syntax_fault(std::string_view text, std::size_t byte) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;  // one per character, not per byte of UTF-8
        }
    }
    // The parser reports the position just past the byte it could not take.
    column = column > 1 ? column - 1 : column;
    return "no es JSON válido (línea " + std::to_string(line) + ", columna " +
           std::to_string(column) + ")";
}

}  // namespace

std::filesystem::path preferences_path() {
    return app_data_dir() / PREFERENCES_FILE_NAME;
}

PreferencesReading read_preferences(const std::filesystem::path& file) {
    PreferencesReading reading{{}, std::nullopt, Json::object()};
    auto content = os::read_whole_file(file, PREFERENCES_MAX_BYTES);
    if (!content) {
        reading.fault = "no se pudo leer: " + content.error();
        return reading;
    }
    if (!*content) {
        return reading;  // no file: the defaults
    }
    Json document;
    try {
        // A byte-order mark, as Windows' Notepad may write, is skipped by the parser.
        document = Json::parse(**content);
    } catch (const Json::parse_error& e) {
        reading.fault = syntax_fault(**content, e.byte);
        return reading;
    }
    if (!document.is_object()) {
        reading.fault = "no es un objeto JSON ({ … })";
        return reading;
    }
    Preferences values;
    if (auto fault = read_values(document, values)) {
        reading.fault = std::move(fault);
        return reading;
    }
    reading.values = std::move(values);
    reading.document = std::move(document);
    return reading;
}

std::string preferences_fault_line(const std::filesystem::path& file, std::string_view fault) {
    return "No se pudo usar " + path_text(file) + ": " + std::string(fault) +
           "; se usan las preferencias por defecto y el archivo no se modifica.";
}

TillPreferences::TillPreferences(std::filesystem::path file, std::chrono::milliseconds quiet_period)
    : file_(std::move(file)), quiet_period_(quiet_period) {
    PreferencesReading reading = read_preferences(file_);
    if (reading.fault) {
        append_launcher_log(preferences_fault_line(file_, *reading.fault));
        file_usable_ = false;
    }
    values_ = std::move(reading.values);
}

TillPreferences::~TillPreferences() {
    flush();
}

Preferences TillPreferences::values() const {
    std::lock_guard lock(values_lock_);
    return values_;
}

void TillPreferences::apply(const std::function<void(Preferences&)>& change) {
    const Preferences before = values_;
    change(values_);
    for (const KnownKey& key : KNOWN_KEYS) {
        if (key.differs(before, values_)) {
            changed_ |= key.bit;
        }
    }
}

void TillPreferences::change(const std::function<void(Preferences&)>& change) {
    {
        std::lock_guard lock(values_lock_);
        apply(change);
    }
    write_pending();
}

void TillPreferences::change_when_settled(const std::function<void(Preferences&)>& change) {
    std::unique_lock lock(values_lock_);
    apply(change);
    if (!closed_ && !writer_.joinable()) {
        try {
            writer_ = std::thread([this] { settle_and_write(); });
        } catch (const std::system_error&) {
            closed_ = true;  // no thread to be had: each change is written at once instead
        }
    }
    if (closed_) {
        lock.unlock();
        write_pending();
        return;
    }
    last_settling_change_ = std::chrono::steady_clock::now();
    // A writer already waiting sees the later time when its wait ends; only a new wait wakes it.
    if (!std::exchange(settling_, true)) {
        lock.unlock();
        wake_.notify_one();
    }
}

void TillPreferences::settle_and_write() {
    std::unique_lock lock(values_lock_);
    for (;;) {
        wake_.wait(lock, [this] { return settling_ || closed_; });
        if (closed_) {
            return;  // flush() writes what is left
        }
        const auto due = last_settling_change_ + quiet_period_;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due, [this] { return closed_; });
            continue;  // another step may have come meanwhile: its own time counts
        }
        settling_ = false;
        lock.unlock();
        write_pending();
        lock.lock();
    }
}

void TillPreferences::flush() {
    std::thread writer;
    {
        std::lock_guard lock(values_lock_);
        closed_ = true;
        settling_ = false;
        writer = std::move(writer_);
    }
    wake_.notify_all();
    if (writer.joinable()) {
        writer.join();
    }
    write_pending();
}

void TillPreferences::write_pending() {
    std::lock_guard writing(write_lock_);
    unsigned keys = 0;
    Preferences values;
    {
        std::lock_guard lock(values_lock_);
        keys = std::exchange(changed_, 0u);
        values = values_;
    }
    if (keys == 0) {
        return;
    }
    if (!file_usable_) {
        append_launcher_log("El cambio de preferencias vale hasta cerrar: " + path_text(file_) +
                            " no se pudo usar al iniciar y no se modifica.");
        return;
    }
    PreferencesReading current = read_preferences(file_);
    if (current.fault) {
        append_launcher_log("El cambio de preferencias vale hasta cerrar: no se pudo usar " +
                            path_text(file_) + ": " + *current.fault +
                            "; el archivo no se modifica.");
        file_usable_ = false;
        return;
    }
    Json document = std::move(current.document);
    for (const KnownKey& key : KNOWN_KEYS) {
        if (keys & key.bit) {
            key.write(values, document);
        }
    }
    {
        // The keys the program left alone follow the file as it is now (a hand edit meanwhile),
        // unless the program changed them since this write began.
        std::lock_guard lock(values_lock_);
        for (const KnownKey& key : KNOWN_KEYS) {
            if (((keys | changed_) & key.bit) == 0) {
                key.take(values_, current.values);
            }
        }
    }
    // Texts that came from elsewhere are valid UTF-8 already; replace rather than throw if not.
    const std::string bytes = document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    if (!save_data_file(file_, bytes)) {
        // Still the program's changes: the next write tries them again.
        std::lock_guard lock(values_lock_);
        changed_ |= keys;
    }
}

TillPreferences& till_preferences(shell::App& app) {
    if (auto* held = app.state<TillPreferences>()) {
        return *held;
    }
    app.manage(std::make_unique<TillPreferences>(preferences_path()));
    return *app.state<TillPreferences>();
}

void flush_till_preferences(shell::App& app) {
    if (auto* preferences = app.state<TillPreferences>()) {
        preferences->flush();
    }
}

}  // namespace quillora
