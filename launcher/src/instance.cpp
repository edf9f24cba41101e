#include "instance.hpp"

#include <cstdio>
#include <thread>

#include <os/os.hpp>

#include "data-dir.hpp"
#include "server.hpp"

namespace quillora {
namespace {

constexpr std::chrono::milliseconds LOCK_RETRY_DELAY{50};

}  // namespace

std::string instance_name(const std::filesystem::path& installation) {
    const std::uint32_t hash = installation_hash(
        std::basic_string_view<std::filesystem::path::value_type>(installation.native()));
    char digits[9];
    std::snprintf(digits, sizeof(digits), "%08X", static_cast<unsigned>(hash));
    return std::string("Quillora-Local-") + digits;
}

std::filesystem::path installation_folder() {
    auto exe = os::executable_path();
    if (!exe) {
        return ".";
    }
    return os::long_form(display_path(exe->parent_path()));
}

InstanceClaim claim_instance(const std::filesystem::path& installation,
                             std::chrono::milliseconds wait_for_lock) {
    const std::string name = instance_name(installation);
    // Without a runtime folder, the lock lives beside the data folder, in the user's own base
    // folder: nothing is made inside the data folder before the start has been decided.
    const std::filesystem::path fallback = os::user_data_base();
    auto lock = os::try_lock_instance(name, fallback);
    // The system lets go of the lock when its holder ends and tells nobody: tried again now
    // and then until the wait is over.
    const auto deadline = std::chrono::steady_clock::now() + wait_for_lock;
    while (!lock && lock.error().held_elsewhere && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(LOCK_RETRY_DELAY);
        lock = os::try_lock_instance(name, fallback);
    }
    if (lock) {
        return InstanceClaim{std::move(*lock), std::nullopt};
    }
    if (!lock.error().held_elsewhere) {
        // A start the lock cannot guard still beats no start at all on a till.
        append_launcher_log("ERROR: no se pudo comprobar si Quillora Local ya está abierto: " +
                            lock.error().text);
        return InstanceClaim{};
    }
    if (os::ask_instance_to_show(name, fallback, os::activation_token(), INSTANCE_ANSWER_TIMEOUT)) {
        append_launcher_log(INSTANCE_SHOWN_MESSAGE);
        return InstanceClaim{std::nullopt, 0};
    }
    append_launcher_log(INSTANCE_UNANSWERED_MESSAGE);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(INSTANCE_UNANSWERED_MESSAGE.size()),
                 INSTANCE_UNANSWERED_MESSAGE.data());
    std::fflush(stderr);
    return InstanceClaim{std::nullopt, INSTANCE_UNANSWERED_STATUS};
}

std::optional<os::ShowRequestListener> answer_later_starts(const InstanceClaim& claim,
                                                           shell::App& app) {
    if (!claim.lock) {
        return std::nullopt;
    }
    auto listener = os::listen_for_show_requests(
        *claim.lock, [&app](const std::string& token) { app.bring_to_front(token); });
    if (!listener) {
        append_launcher_log(
            "ERROR: otra apertura de Quillora Local no podrá mostrar esta "
            "ventana: " +
            listener.error());
        return std::nullopt;
    }
    return std::move(*listener);
}

}  // namespace quillora
