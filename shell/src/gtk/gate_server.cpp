/*
 * Serves the gate's socket from GLib main-loop callbacks. Starting the server makes the token,
 * binds the socket and watches it; an accepted peer becomes a connection with a read watch and a
 * token timer. Incoming bytes collect in that connection's buffer, where the token is checked
 * first and whole frames are then answered in order. The callbacks share one State through a raw
 * pointer, so its destructor removes their sources before the memory goes.
 */
#include "gate_server.hpp"

#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <list>

#include "gate_message.hpp"

namespace shell::gtk::gate {

struct Connection {
    int fd = -1;
    guint watch = 0;
    guint timer = 0;  // the time left to send the token; 0 once it is sent
    bool authenticated = false;
    std::string buffer;
};

// Stays at one heap address for its whole life, because the listening watch and each Context hold
// plain pointers to it.
struct GateServer::State {
    std::string path;
    std::string token;
    GateDecision decide;
    int listen_fd = -1;
    guint listen_watch = 0;
    std::list<Connection> connections;
    std::size_t decided = 0;

    ~State() {
        while (!connections.empty()) {
            drop(connections.begin());
        }
        if (listen_watch != 0) {
            g_source_remove(listen_watch);
        }
        // listen_fd is set only once start_gate_server() has succeeded, so a State dropped halfway
        // neither closes a descriptor nor unlinks a path here.
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(path.c_str());
        }
    }

    // Sources go before the descriptor is closed: the kernel may give the same number to the next
    // connection, and a leftover watch or timer would then act on that one. A callback that drops
    // its own connection first zeroes its own source id and ends the source by its return value.
    void drop(std::list<Connection>::iterator it) {
        if (it->watch != 0) {
            g_source_remove(it->watch);
        }
        if (it->timer != 0) {
            g_source_remove(it->timer);
        }
        ::close(it->fd);
        connections.erase(it);
    }

    std::size_t pending() const {
        std::size_t count = 0;
        for (const Connection& c : connections) {
            count += c.authenticated ? 0 : 1;
        }
        return count;
    }
};

namespace {

using State = GateServer::State;

// Each source owns its own copy, freed by free_context() when the source is destroyed, so the
// watch and the timer can end in either order.
struct Context {
    State* state;
    int fd;  // identifies the connection; descriptors are unique while open
};

std::list<Connection>::iterator find(State& state, int fd) {
    for (auto it = state.connections.begin(); it != state.connections.end(); ++it) {
        if (it->fd == fd) {
            return it;
        }
    }
    return state.connections.end();
}

// Returns 64 hex characters from 32 random bytes, high half first (0xa7 becomes "a7"), or an empty
// string when getrandom() fails, which the caller detects by the length.
std::string random_token() {
    unsigned char bytes[GATE_TOKEN_CHARS / 2];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(HEX[b >> 4]);
        token.push_back(HEX[b & 15]);
    }
    return token;
}

// Handles what a connection has sent so far. False: the connection is to be closed.
bool serve(State& state, Connection& connection, bool peer_gone) {
    if (!connection.authenticated) {
        // The token may arrive in pieces; a partial one is kept until more comes, the timer fires
        // or the peer leaves.
        if (connection.buffer.size() < GATE_TOKEN_CHARS) {
            return !peer_gone;
        }
        if (!same_token(std::string_view(connection.buffer).substr(0, GATE_TOKEN_CHARS),
                        state.token)) {
            return false;
        }
        connection.authenticated = true;
        // Frames sent right behind the token stay in the buffer and are handled by the loop below.
        connection.buffer.erase(0, GATE_TOKEN_CHARS);
        g_source_remove(connection.timer);
        connection.timer = 0;
    }
    for (;;) {
        Decide decide;
        std::size_t consumed = 0;
        const Decoded decoded = decode_decide(connection.buffer, decide, consumed);
        if (decoded == Decoded::Bad) {
            return false;
        }
        // Also the normal way out once the buffer is empty: the connection stays open unless the
        // peer has gone.
        if (decoded == Decoded::NeedMore) {
            return !peer_gone;
        }
        // An asker that has given up (gone, or past its deadline) has refused the load itself:
        // deciding now could only hand an address over that nobody is waiting for.
        bool allowed = false;
        // Both sides use the monotonic clock in microseconds, so the values compare directly. A
        // deadline equal to the present time has already passed; a peer still connected then gets
        // a 0, keeping one answer per question.
        if (!peer_gone && g_get_monotonic_time() < decide.deadline_us) {
            ++state.decided;
            allowed = state.decide(decide.page, decide.address).value_or(false);
        }
        // Only after the callback, since decide.address points into this buffer.
        connection.buffer.erase(0, consumed);
        if (peer_gone) {
            continue;
        }
        const char answer = allowed ? 1 : 0;
        if (::send(connection.fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            return false;  // a peer that does not read its answers is not one of ours
        }
    }
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto* context = static_cast<Context*>(data);
    State& state = *context->state;
    auto it = find(state, fd);
    if (it == state.connections.end()) {
        return G_SOURCE_REMOVE;
    }
    bool peer_gone = false;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            it->buffer.append(chunk, static_cast<std::size_t>(n));
            // Never more than one whole question (and a token) is kept unread.
            if (it->buffer.size() > GATE_TOKEN_CHARS + GATE_HEADER + GATE_MAX_BODY) {
                // What is left waits in the socket, and the watch fires again for it. A buffer
                // over this limit holds a complete frame or a bad token or length, so serve()
                // either shortens it or closes the connection.
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Running out of data is not an end; a zero read or another error is. Bytes received
        // before it are still passed to serve().
        peer_gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    if (!serve(state, *it, peer_gone)) {
        it->watch = 0;  // removed by returning G_SOURCE_REMOVE
        state.drop(it);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_auth_timeout(gpointer data) {
    auto* context = static_cast<Context*>(data);
    State& state = *context->state;
    auto it = find(state, context->fd);
    if (it != state.connections.end()) {
        it->timer = 0;  // removed by returning G_SOURCE_REMOVE
        state.drop(it);
    }
    return G_SOURCE_REMOVE;
}

void free_context(gpointer data) {
    delete static_cast<Context*>(data);
}

gboolean on_incoming(gint listen_fd, GIOCondition, gpointer data) {
    State& state = *static_cast<State*>(data);
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return G_SOURCE_CONTINUE;  // EAGAIN: all taken; anything else: try next time
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        const bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                               size == sizeof peer && peer.uid == ::geteuid();
        // Checked before adding, so the counts stay within 16 open and 4 waiting for their token.
        // With 4 waiting, a further peer is closed even if few connections are open.
        if (!same_user || state.connections.size() >= GATE_MAX_CONNECTIONS ||
            state.pending() >= GATE_MAX_PENDING) {
            ::close(fd);
            continue;
        }
        Connection& connection = state.connections.emplace_back();
        connection.fd = fd;
        connection.watch = g_unix_fd_add_full(
            G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
            on_readable, new Context{&state, fd}, free_context);
        connection.timer =
            g_timeout_add_full(G_PRIORITY_DEFAULT, GATE_AUTH_TIMEOUT_MS, on_auth_timeout,
                               new Context{&state, fd}, free_context);
    }
}

// lstat() does not follow a symbolic link, so a link to a private folder fails too. Mode 0700
// passes; 0750 leaves 050 under the mask and fails.
bool is_private_folder(const std::filesystem::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

GateServer::GateServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares it.
GateServer::~GateServer() = default;
const std::string& GateServer::path() const {
    return state_->path;
}
const std::string& GateServer::token() const {
    return state_->token;
}
std::size_t GateServer::connection_count() const {
    return state_->connections.size();
}
std::size_t GateServer::decided() const {
    return state_->decided;
}

std::expected<std::filesystem::path, std::string> private_folder(
    const std::filesystem::path& fallback) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/' && is_private_folder(runtime)) {
        return std::filesystem::path(runtime);
    }
    std::error_code ec;
    // An error here is not reported by itself: mkdir() below then fails and gives the text.
    std::filesystem::create_directories(fallback.parent_path(), ec);
    // An existing folder is accepted at this point because its owner and mode are examined next.
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fallback.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::lstat(fallback.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
        ::chmod(fallback.c_str(), 0700);
    }
    // Checked afresh after chmod(), whose result is not read, so a mode that could not be
    // tightened ends as an error.
    if (!is_private_folder(fallback)) {
        return std::unexpected(fallback.string() + ": la carpeta no es privada");
    }
    return fallback;
}

std::expected<std::unique_ptr<GateServer>, std::string> start_gate_server(
    const std::filesystem::path& folder, GateDecision decide) {
    auto state = std::make_unique<State>();
    state->decide = std::move(decide);
    state->token = random_token();
    if (state->token.size() != GATE_TOKEN_CHARS) {
        return std::unexpected(std::string("no hay datos aleatorios para la clave"));
    }
    // The process id keeps several running processes apart in one folder.
    const std::string path =
        (folder / ("quillora-local-gate-" + std::to_string(::getpid()))).string();
    sockaddr_un address{};
    int folder_fd = -1;
    if (!socket_address(path, address, folder_fd)) {
        return std::unexpected(path + ": ruta no utilizable para un socket");
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const std::string error = std::strerror(errno);
        if (folder_fd >= 0) {
            ::close(folder_fd);
        }
        return std::unexpected("socket: " + error);
    }
    // A file left by an earlier process of the same id (after a crash) is ours to replace.
    ::unlink(path.c_str());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Saved at once, as close() below may overwrite errno.
    const int bind_error = errno;
    // Not before bind(): for a long path the address goes through /proc/self/fd and needs this
    // descriptor open.
    if (folder_fd >= 0) {
        ::close(folder_fd);
    }
    if (!bound || ::listen(fd, 16) != 0) {
        const std::string error = std::strerror(bound ? errno : bind_error);
        ::close(fd);
        // bind() created the file, so a failed listen() has to remove it; after a failed bind()
        // there is none of ours.
        if (bound) {
            ::unlink(path.c_str());
        }
        return std::unexpected(path + ": " + error);
    }
    state->path = path;
    state->listen_fd = fd;
    state->listen_watch = g_unix_fd_add(fd, G_IO_IN, on_incoming, state.get());
    return std::make_unique<GateServer>(std::move(state));
}

}  // namespace shell::gtk::gate
