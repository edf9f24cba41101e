#pragma once
// The navigation gate's wire format, shared by the UI process, the web process extension, the
// tests and the fuzz target. Header only, standard library and POSIX sockets only: the
// extension is a separate module and links nothing of ours.
//
// A web process connects to the gate's socket and first sends the gate's token (GATE_TOKEN_CHARS
// characters, as it got them in its initialisation data). Then each question is one frame:
//
//   u32  length of what follows (little endian), at most GATE_MAX_BODY
//   u64  page id (little endian)
//   i64  the asker's deadline, microseconds of CLOCK_MONOTONIC (little endian)
//   ...  the address, UTF-8, length - 16 bytes, no NUL
//
// and each answer one byte: 1 allowed, 0 refused. Anything else closes the connection.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace shell::gtk::gate {

// Hex text of 32 random bytes.
inline constexpr std::size_t GATE_TOKEN_CHARS = 64;
// Page id and deadline.
inline constexpr std::size_t GATE_FIXED_BODY = 16;
// Longer addresses are refused by the asker without asking: no main frame of ours needs one.
inline constexpr std::size_t GATE_MAX_ADDRESS = 1024 * 1024;
inline constexpr std::size_t GATE_MAX_BODY = GATE_FIXED_BODY + GATE_MAX_ADDRESS;
inline constexpr std::size_t GATE_HEADER = 4;

struct Decide {
    std::uint64_t page = 0;
    std::int64_t deadline_us = 0;
    std::string_view address;  // points into the decoded buffer
};

enum class Decoded { NeedMore, Bad, Ok };

inline std::uint64_t read_le(const unsigned char* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = count; i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

inline void write_le(std::string& out, std::uint64_t value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// Decodes the first frame of `buffer`. Ok: `decide` is filled and `consumed` says how many
// bytes it took. Bad: the length is out of bounds or the address holds a NUL; the connection is
// to be closed. NeedMore: the frame is not complete yet (never past the bounds).
inline Decoded decode_decide(std::string_view buffer, Decide& decide, std::size_t& consumed) {
    if (buffer.size() < GATE_HEADER) {
        return Decoded::NeedMore;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    const std::uint64_t length = read_le(bytes, GATE_HEADER);
    if (length < GATE_FIXED_BODY || length > GATE_MAX_BODY) {
        return Decoded::Bad;
    }
    if (buffer.size() - GATE_HEADER < length) {
        return Decoded::NeedMore;
    }
    decide.page = read_le(bytes + GATE_HEADER, 8);
    decide.deadline_us = static_cast<std::int64_t>(read_le(bytes + GATE_HEADER + 8, 8));
    decide.address = buffer.substr(GATE_HEADER + GATE_FIXED_BODY, length - GATE_FIXED_BODY);
    if (decide.address.empty() || decide.address.find('\0') != std::string_view::npos) {
        return Decoded::Bad;
    }
    consumed = GATE_HEADER + static_cast<std::size_t>(length);
    return Decoded::Ok;
}

inline std::string encode_decide(std::uint64_t page, std::int64_t deadline_us,
                                 std::string_view address) {
    std::string out;
    out.reserve(GATE_HEADER + GATE_FIXED_BODY + address.size());
    write_le(out, GATE_FIXED_BODY + address.size(), GATE_HEADER);
    write_le(out, page, 8);
    write_le(out, static_cast<std::uint64_t>(deadline_us), 8);
    out.append(address);
    return out;
}

// The socket's address. A path too long for sun_path is reached through its folder's
// descriptor (/proc/self/fd/N/name), which `folder_fd` then holds open; the caller closes it
// after bind() or connect(). False when the folder cannot be opened.
inline bool socket_address(const std::string& path, sockaddr_un& address, int& folder_fd) {
    folder_fd = -1;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string target = path;
    if (target.size() >= sizeof address.sun_path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return false;
        }
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0) {
            return false;
        }
        target = "/proc/self/fd/" + std::to_string(folder_fd) + path.substr(slash);
        if (target.size() >= sizeof address.sun_path) {
            ::close(folder_fd);
            folder_fd = -1;
            return false;
        }
    }
    std::memcpy(address.sun_path, target.data(), target.size());
    return true;
}

// Compares two tokens in a time that does not depend on where they differ.
inline bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace shell::gtk::gate
