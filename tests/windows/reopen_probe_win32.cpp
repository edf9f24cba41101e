// What a new run of the program does first, for the reopen test: the command line read as the
// launcher reads it, then the instance lock claimed as the launcher claims it. Writes "inicio"
// to the file QUILLORA_INFORME_REAPERTURA names as it starts, then, once the claim is decided,
// "cerrojo" (it holds the lock) or "sin cerrojo <status>".
#include <cstdlib>
#include <fstream>
#include <string>

#include "instance.hpp"
#include "server-end.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
    const char* report = std::getenv("QUILLORA_INFORME_REAPERTURA");
    if (report == nullptr) {
        return 2;
    }
    std::ofstream(std::string(report) + ".inicio") << "inicio";
    const quillora::StartOptions options = quillora::start_options(argc, argv);
    const quillora::InstanceClaim claim = quillora::claim_instance(
        quillora::installation_folder(),
        options.reopening ? quillora::REOPEN_LOCK_WAIT : std::chrono::milliseconds{});
    std::ofstream(report) << (claim.lock ? std::string("cerrojo")
                                         : "sin cerrojo " +
                                               std::to_string(claim.exit_status.value_or(-1)));
    return 0;
}
