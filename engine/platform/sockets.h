// SPDX-License-Identifier: MIT
// The socket calls that waiting, listening and connecting (sockets.cpp, the same on every
// system) ask of each system's file, each setting error() where it fails; and the pieces of
// socket code that both files share.
#pragma once

#include "engine/platform/address.h"
#include "engine/platform/platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plat::sys {

// The addresses of host (a literal of either family or a name) with port, in the resolver's
// order; passive: to listen on. False with the resolver's text where it knows none.
bool resolve(const char* host, uint16_t port, bool passive, std::vector<Address>& out,
             std::string& resolver_text);
// stream_hints as either system's kind of hints.
template <typename Info> Info hints_for(bool passive) {
    Info hints{};
    stream_hints(passive, hints.ai_flags, hints.ai_family, hints.ai_socktype);
    return hints;
}
// The addresses of a resolver's list (either system's kind), which it then frees. False where
// the lookup failed (rc) or found nothing.
template <typename Info, typename Free>
bool take_addresses(int rc, Info* found, Free free, std::vector<Address>& out) {
    for (const Info* at = rc == 0 ? found : nullptr; at; at = at->ai_next)
        out.push_back(address_of(at->ai_addr, int(at->ai_addrlen)));
    if (found)
        free(found);
    return !out.empty();
}

// Blocked calls wake this often to look at what the peer acknowledged.
constexpr int CHECK_PEER_S = 5;
// A connection that carries nothing is probed after this long idle, then this often; a peer
// that answers none of the probes is gone.
constexpr int KEEPALIVE_IDLE_S = 60, KEEPALIVE_INTERVAL_S = 10;

// Closes on leaving scope what is not released.
class SocketHolder {
  public:
    explicit SocketHolder(socket_t s) : sock(s) {}
    ~SocketHolder() { close_socket(sock); }
    socket_t release() {
        socket_t s = sock;
        sock = NO_SOCKET;
        return s;
    }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;
    socket_t sock;
};

// A non-blocking stream socket that no process the program starts inherits.
socket_t create_stream(bool v6);
// The port stays this socket's while it listens, and is free again as soon as it is closed.
void keep_port(socket_t sock);
// Whether an IPv6 socket takes IPv4 peers too (only: false); false where it cannot.
bool set_v6only(socket_t sock, bool only);
bool bind_to(socket_t sock, const Address& at);
bool start_listening(socket_t sock, int backlog);

enum class Started { Connected, Pending, Failed };
Started start_connect(socket_t sock, const Address& to);
// Until a Pending connect has ended; Failed also where timeout_ms (-1: none) passed.
enum class Ended { Ended, Woken, Failed };
Ended wait_connect(socket_t sock, const Wake* wake, int timeout_ms);
// False where the connect that ended failed.
bool connect_succeeded(socket_t sock);

// Sleeps, unless the wake is signalled first; true where the time may not all have passed
// yet (an interrupted or shortened sleep).
bool sleep_for(int wake_fd, int64_t microseconds);

// As wait_any(); false where the wait itself failed.
bool poll_sockets(Waited* handles, std::size_t count, const Wake* wake, int timeout_ms,
                  Ready& ready);
// The handles, and the wake last (where wake_fd is one), as the system's poll takes them:
// readable and writable are its event bits, native(handle) its name for a handle.
template <typename PollFd, typename Native>
std::vector<PollFd> poll_list(Waited* handles, std::size_t count, int wake_fd, short readable,
                              short writable, Native native) {
    std::vector<PollFd> fds(count + (wake_fd != NO_FD ? 1 : 0));
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = native(handles[i].sock);
        fds[i].events = short(((handles[i].events & READABLE) ? readable : 0) |
                              ((handles[i].events & WRITABLE) ? writable : 0));
        handles[i].ready = false;
    }
    if (wake_fd != NO_FD) {
        fds.back().fd = native(wake_fd);
        fds.back().events = readable;
    }
    return fds;
}
// What a poll of poll_list's list found, n (0 or more) its count.
template <typename PollFd>
Ready poll_found(int n, Waited* handles, std::size_t count, int wake_fd,
                 const std::vector<PollFd>& fds) {
    if (n > 0 && wake_fd != NO_FD && fds.back().revents)
        return Ready::Woken;
    if (n == 0)
        return Ready::Timeout;
    for (std::size_t i = 0; i < count; ++i)
        handles[i].ready = fds[i].revents != 0;
    return Ready::Yes;
}

// A peer of a listening socket, or NO_SOCKET: again where there was none to take after all.
socket_t take_peer(socket_t listening, std::string& peer_text, bool& again);

// The thread's error as error() and error_text() see it, to be put back after calls that
// may change it.
uint64_t saved_error();
void restore_error(uint64_t saved);

} // namespace plat::sys
