#pragma once
// The listening end of the navigation gate, on the UI thread's main loop. Knows nothing of the
// web engine: it answers each question with the callback it is given.
//
// Who may ask: the socket lies in a folder that only this user can open, a peer of another uid
// is closed at once, and a peer must send the gate's token within GATE_AUTH_TIMEOUT_MS or be
// closed. At most GATE_MAX_PENDING peers wait for their token and GATE_MAX_CONNECTIONS are
// open at a time; more are closed as they come. No thread is started: every connection is
// read from the main loop without blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell::gtk::gate {

inline constexpr unsigned GATE_AUTH_TIMEOUT_MS = 2000;
inline constexpr std::size_t GATE_MAX_PENDING = 4;
inline constexpr std::size_t GATE_MAX_CONNECTIONS = 16;

// The answer for one page's main-frame load; nullopt when the page is none of ours (refused).
using GateDecision = std::function<std::optional<bool>(std::uint64_t page, std::string_view)>;

class GateServer {
  public:
    struct State;
    explicit GateServer(std::unique_ptr<State> state);
    ~GateServer();  // closes every connection and removes the socket file
    GateServer(const GateServer&) = delete;
    GateServer& operator=(const GateServer&) = delete;

    const std::string& path() const;   // the socket file
    const std::string& token() const;  // what a peer must send first
    std::size_t connection_count() const;
    // How many questions reached the callback (for tests).
    std::size_t decided() const;

  private:
    std::unique_ptr<State> state_;
};

// The folder for the socket: $XDG_RUNTIME_DIR when it is a folder of this user that nobody
// else may enter, else `fallback` (created, and made so, when needed). An error text when
// neither is.
std::expected<std::filesystem::path, std::string> private_folder(
    const std::filesystem::path& fallback);

// Starts listening in `folder` (which must be private) on the calling thread's default main
// context. An error text (Spanish) when the socket cannot be made.
std::expected<std::unique_ptr<GateServer>, std::string> start_gate_server(
    const std::filesystem::path& folder, GateDecision decide);

}  // namespace shell::gtk::gate
