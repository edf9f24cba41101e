#pragma once
// One Quillora Local per user and installation. The first start holds the instance lock for
// the whole run; a later start asks it to bring its window to the front and ends, without
// touching the server, its log or the window.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <os/instance.hpp>
#include <shell/shell.hpp>

namespace quillora {

inline constexpr std::string_view INSTANCE_SHOWN_MESSAGE =
    "Quillora Local ya está abierto; se muestra su ventana.";
inline constexpr std::string_view INSTANCE_UNANSWERED_MESSAGE =
    "Quillora Local ya está abierto pero no responde; no se abre otra vez.";
// A start that found Quillora Local open but unanswering ends with this status.
inline constexpr int INSTANCE_UNANSWERED_STATUS = 1;
// How long a later start waits for the running one to answer.
inline constexpr std::chrono::milliseconds INSTANCE_ANSWER_TIMEOUT{1000};

// The installation's share of the instance's name: FNV-1a (32 bits, offset basis 0x811C9DC5,
// prime 0x01000193), one step per code unit of the folder's path (UTF-16 units on Windows,
// bytes elsewhere), ASCII letters taken in upper case, trailing separators left out. The
// Windows setup program computes the same over $INSTDIR, so it finds the running program.
template <class CharT>
std::uint32_t installation_hash(std::basic_string_view<CharT> path) {
    while (!path.empty() && (path.back() == CharT('\\') || path.back() == CharT('/'))) {
        path.remove_suffix(1);
    }
    std::uint32_t hash = 0x811C9DC5u;
    for (const CharT c : path) {
        auto unit = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<CharT>>(c));
        if (unit >= 'a' && unit <= 'z') {
            unit -= 'a' - 'A';
        }
        hash ^= unit;
        hash *= 0x01000193u;
    }
    return hash;
}

// "Quillora-Local-" and the installation's hash in eight upper-case hexadecimal digits. On
// Windows the mutex is "Local\" followed by this name.
std::string instance_name(const std::filesystem::path& installation);

// The folder of the running program, in the form that names its instance.
std::filesystem::path installation_folder();

struct InstanceClaim {
    // This start is the first: the lock, held until the process ends.
    std::optional<os::InstanceLock> lock;
    // Another start of this user and installation runs: this one ends here with this status
    // (0 when the running one answered; it shows its window).
    std::optional<int> exit_status;
};

// Takes the instance lock, or asks the instance that holds it to show its window and says so
// in the launcher log (and on stderr when it does not answer). When the lock cannot be checked
// at all, that goes to the log and the start goes on without it.
// `wait_for_lock`: how long a start asked to wait for the lock (a reopen, while the run before
// it ends) keeps trying to take it before it goes on as above.
InstanceClaim claim_instance(const std::filesystem::path& installation,
                             std::chrono::milliseconds wait_for_lock = {});

// Lets later starts bring `app`'s window to the front, for as long as the result lives; it must
// be dropped before `app`. Nothing when this start holds no lock; a failure goes to the log.
std::optional<os::ShowRequestListener> answer_later_starts(const InstanceClaim& claim,
                                                           shell::App& app);

}  // namespace quillora
