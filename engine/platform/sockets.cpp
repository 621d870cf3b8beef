// SPDX-License-Identifier: MIT
// Waiting, listening and connecting: the same steps on every system, over the calls of
// sockets.h.
#include "engine/platform/sockets.h"
#include "engine/platform/platform.h"

#include <cerrno>

namespace plat {

void pause(const Wake* wake, int64_t microseconds) {
    const int wake_fd = wake ? wake->fd() : NO_FD;
    const int64_t until = monotonic_ns() + microseconds * 1000;
    for (int64_t left = microseconds; left > 0 && sys::sleep_for(wake_fd, left);
         left = (until - monotonic_ns()) / 1000) {
    }
}

Ready wait(int handle, short events, const Wake* wake, int timeout_ms) {
    Waited one{handle, events, false};
    Ready ready = Ready::Yes;
    if (!sys::poll_sockets(&one, 1, wake, timeout_ms, ready))
        return Ready::Yes; // the call that follows tells what is wrong
    return ready;
}

Ready wait_any(Waited* handles, std::size_t count, const Wake* wake, int timeout_ms) {
    Ready ready = Ready::Yes;
    if (sys::poll_sockets(handles, count, wake, timeout_ms, ready))
        return ready;
    for (std::size_t i = 0; i < count; ++i)
        handles[i].ready = true; // the calls that follow tell what is wrong
    return Ready::Yes;
}

namespace {

bool woken(const Wake* wake) {
    return wake && wake->fd() != NO_FD && wait(wake->fd(), READABLE, nullptr, 0) == Ready::Yes;
}

// An address that does not answer (an IPv6 route that goes nowhere) holds up the next one
// for this long at most, instead of the system's own time-out; the last has no limit.
constexpr int NEXT_ADDRESS_MS = 10000;

// Non-blocking while it connects, so that a stop ends the wait for the peer at once.
Connect connect_one(const sys::Address& to, const Wake* wake, int timeout_ms, socket_t& out) {
    sys::SocketHolder sock(sys::create_stream(to.v6));
    if (sock.sock == NO_SOCKET)
        return Connect::NoSocket;
    switch (sys::start_connect(sock.sock, to)) {
    case sys::Started::Failed:
        return Connect::Failed;
    case sys::Started::Pending:
        switch (sys::wait_connect(sock.sock, wake, timeout_ms)) {
        case sys::Ended::Woken:
            return Connect::Stopped;
        case sys::Ended::Failed:
            return Connect::Failed;
        case sys::Ended::Ended:
            break;
        }
        if (!sys::connect_succeeded(sock.sock))
            return Connect::Failed;
        break;
    case sys::Started::Connected:
        break;
    }
    set_blocking(sock.sock, true);
    tune_connected(sock.sock);
    out = sock.release();
    return Connect::Connected;
}

} // namespace

Connect connect(const char* host, uint16_t port, const Wake* wake, socket_t& out,
                std::string& resolver_text) {
    if (!start_socket_library())
        return Connect::NoSocket;
    // A literal address of either family is taken as it is, with no lookup.
    std::vector<sys::Address> found;
    if (!sys::resolve(host, port, false, found, resolver_text))
        return Connect::UnknownHost;
    // Every address in the resolver's order: a name may well have one that nothing listens on
    // (an IPv6 address of a peer that listens on IPv4 alone). The last failure tells why.
    Connect result = Connect::NoSocket;
    uint64_t error = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (woken(wake)) {
            result = Connect::Stopped;
            break;
        }
        const bool last = i + 1 == found.size();
        const Connect one = connect_one(found[i], wake, last ? -1 : NEXT_ADDRESS_MS, out);
        if (one == Connect::Connected || one == Connect::Stopped) {
            result = one;
            break;
        }
        if (one == Connect::Failed || result == Connect::NoSocket) {
            result = one;
            error = sys::saved_error();
        }
    }
    if (result == Connect::Failed || result == Connect::NoSocket)
        sys::restore_error(error);
    return result;
}

namespace {

// v6only: 1 or 0 for an IPv6 socket (0: IPv4 peers too), -1 for IPv4. Sets no_dual where the
// system cannot take both families on one socket. Non-blocking: a peer that gives up between
// the wait and the accept leaves nothing to block on.
Listen listen_on(const sys::Address& at, int v6only, socket_t& out, bool* no_dual = nullptr) {
    sys::SocketHolder sock(sys::create_stream(at.v6));
    if (sock.sock == NO_SOCKET)
        return Listen::NoSocket;
    sys::keep_port(sock.sock);
    if (v6only >= 0 && !sys::set_v6only(sock.sock, v6only == 1)) {
        if (no_dual)
            *no_dual = true;
        return Listen::NoSocket;
    }
    if (!sys::bind_to(sock.sock, at))
        return Listen::CannotBind;
    if (!sys::start_listening(sock.sock, LISTEN_BACKLOG))
        return Listen::CannotListen;
    out = sock.release();
    return Listen::Listening;
}

} // namespace

Listen Listening::open(uint16_t port, const std::string& address, std::string& resolver_text) {
    close();
    socket_t sock = NO_SOCKET;
    if (address.empty()) {
        const sys::Address six = sys::any_address(true, port);
        const sys::Address four = sys::any_address(false, port);
        bool no_dual = false;
        const Listen both = listen_on(six, 0, sock, &no_dual);
        if (both == Listen::Listening) {
            sockets_.push_back(sock);
            return both;
        }
        // A port in use is in use for IPv4 as well.
        if (both == Listen::CannotBind && (error() == EADDRINUSE || error() == EACCES))
            return both;
        // Where one socket cannot take both families, one each; where IPv6 is missing or
        // switched off, IPv4 alone.
        if (no_dual && listen_on(six, 1, sock) == Listen::Listening)
            sockets_.push_back(sock);
        const Listen four_only = listen_on(four, -1, sock);
        if (four_only != Listen::Listening) {
            const uint64_t error = sys::saved_error();
            close();
            sys::restore_error(error);
            return four_only;
        }
        sockets_.push_back(sock);
        return Listen::Listening;
    }
    if (!start_socket_library())
        return Listen::NoSocket;
    std::vector<sys::Address> found;
    if (!sys::resolve(address.c_str(), port, true, found, resolver_text))
        return Listen::UnknownAddress;
    // Each address of the name, and only those: an IPv6 one takes no IPv4 peers.
    Listen result = Listen::Listening;
    for (std::size_t i = 0; i < found.size() && result == Listen::Listening; ++i) {
        result = listen_on(found[i], found[i].v6 ? 1 : -1, sock);
        if (result == Listen::Listening)
            sockets_.push_back(sock);
    }
    if (result != Listen::Listening) {
        const uint64_t error = sys::saved_error();
        close();
        sys::restore_error(error);
    }
    return result;
}

Listen Listening::accept(const Wake* wake, socket_t& out, std::string& peer_text, int timeout_ms) {
    std::vector<Waited> waited;
    for (socket_t sock : sockets_)
        waited.push_back({sock, READABLE, false});
    for (;;) {
        Ready ready = Ready::Yes;
        if (!sys::poll_sockets(waited.data(), waited.size(), wake, timeout_ms, ready))
            return Listen::CannotAccept;
        if (ready == Ready::Woken)
            return Listen::Stopped;
        if (ready == Ready::Timeout) {
            if (timeout_ms >= 0)
                return Listen::Listening;
            continue;
        }
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            if (!waited[i].ready)
                continue;
            bool again = false;
            const socket_t peer = sys::take_peer(sockets_[i], peer_text, again);
            if (peer != NO_SOCKET) {
                set_blocking(peer, true);
                tune_connected(peer);
                out = peer;
                return Listen::Accepted;
            }
            if (!again)
                return Listen::CannotAccept;
        }
    }
}

void Listening::close() {
    for (socket_t sock : sockets_)
        close_socket(sock);
    sockets_.clear();
}

} // namespace plat
