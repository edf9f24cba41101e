#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <os/os.hpp>

namespace os {

bool tcp_connect_once(std::string_view ipv4_literal, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // An address literal only: no name is ever looked up.
    if (::inet_pton(AF_INET, std::string(ipv4_literal).c_str(), &address.sin_addr) != 1) {
        return false;
    }
    Handle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return false;
    }
    // Blocking, with the system's own time-out: the attempt ends when the peer accepts or
    // refuses. An interrupted attempt simply counts as failed.
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
           0;
}

}  // namespace os
