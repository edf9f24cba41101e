#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>

#include <os/os.hpp>

namespace os {
namespace {

// Winsock 2.2, started once per process at the first connection attempt and never stopped:
// the process ends before anyone would need it gone.
bool winsock_started() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data{};
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

}  // namespace

bool tcp_connect_once(std::string_view ipv4_literal, std::uint16_t port) {
    if (!winsock_started()) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // An address literal only: no name is ever looked up.
    if (inet_pton(AF_INET, std::string(ipv4_literal).c_str(), &address.sin_addr) != 1) {
        return false;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return false;
    }
    // Blocking, with the system's own time-out: the attempt ends when the peer accepts or
    // refuses.
    const bool accepted =
        connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
    return accepted;
}

}  // namespace os
