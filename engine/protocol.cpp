// SPDX-License-Identifier: MIT
#include "engine/protocol.h"

#include "engine/errors.h"
#include "engine/posix.h"
#include "engine/transfer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine {

namespace {

void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

int32_t get_be32(const unsigned char* p) {
    uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return static_cast<int32_t>(v);
}

// A socket is made with close-on-exec so a front end that spawns processes leaks none.
socket_t make_stream_socket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Data in flight that the peer leaves unacknowledged this long means that the path or the
// peer is gone. A living peer acknowledges even when it reads nothing (a zero window): it
// answers each window probe, and those come at most two minutes apart, so it is never cut
// off. TCP_USER_TIMEOUT would count a closed window against it as well.
constexpr uint32_t DEAD_PEER_MS = 135000;
// How long a blocked call waits before it looks at that again.
constexpr int CHECK_PEER_MS = 5000;

bool peer_gone(socket_t sock, bool sending) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) < 0)
        return false;
    const bool awaited = sending || info.tcpi_unacked > 0 || info.tcpi_probes > 0;
    return awaited && info.tcpi_last_ack_recv >= DEAD_PEER_MS;
}

// A lost peer is noticed within about two minutes, idle (keep-alive) or not (the blocked
// calls look at what the peer acknowledged), and small headers are not held back behind
// unacknowledged data (the conversation is lock-step).
void tune_connected_socket(socket_t sock) {
    timeval check{CHECK_PEER_MS / 1000, 0};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &check, sizeof check);
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &check, sizeof check);
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    int idle = 60, interval = 10, count = 6;
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// The conversation waits for the peer once per file. On a fast link the answer comes
// sooner than a blocked thread is woken on many machines, so a receive first waits actively
// for a short while. Where that keeps finding nothing (a slow link) it rests for a while,
// so no CPU is burnt for nothing.
constexpr int64_t SPIN_NS = 50000;
constexpr int MAX_DRY_SPINS = 8;
constexpr int REST_WAITS = 1000;

ssize_t receive_some(ReceiveSpin& spin, socket_t sock, char* p, std::size_t length) {
    ssize_t n = ::recv(sock, p, length, MSG_DONTWAIT);
    if (!would_block(n))
        return n;
    if (spin.rest > 0) {
        --spin.rest;
    } else {
        const int64_t until = monotonic_ns() + SPIN_NS;
        do {
            n = ::recv(sock, p, length, MSG_DONTWAIT);
            if (!would_block(n)) {
                spin.dry = 0;
                return n;
            }
        } while (monotonic_ns() < until);
        if (++spin.dry >= MAX_DRY_SPINS) {
            spin.dry = 0;
            spin.rest = REST_WAITS;
        }
    }
    return ::recv(sock, p, length, 0);
}

} // namespace

void encode_header(HeaderBlock& block, int32_t type, bool flag, int32_t value, int64_t size,
                   const char* name) {
    unsigned char* b = block.bytes;
    std::memset(b, 0, HeaderBlock::SIZE);
    put_be32(b, static_cast<uint32_t>(type));
    uint32_t field = static_cast<uint32_t>(value);
    if (flag)
        field = 0u - field;
    put_be32(b + 4, field);
    uint64_t usize = static_cast<uint64_t>(size);
    put_be32(b + 8, static_cast<uint32_t>(usize >> 16));
    put_be32(b + 12, static_cast<uint32_t>(usize & 0xFFFF));
    if (name) {
        std::size_t n = strnlen(name, HeaderBlock::NAME_FIELD);
        std::memcpy(b + 16, name, n);
    }
    b[255] = HeaderBlock::MARKER;
}

int32_t decode_header(const HeaderBlock& block, int* flag, int32_t* value, int64_t* size,
                      char* name) {
    const unsigned char* b = block.bytes;
    int f = 0;
    int32_t v = 0;
    if (b[255] == HeaderBlock::MARKER) {
        int32_t raw = get_be32(b + 4);
        if (raw < 0) {
            f = 1;
            // The magnitude of INT32_MIN does not fit: it wraps back to itself.
            v = static_cast<int32_t>(0u - static_cast<uint32_t>(raw));
        } else {
            v = raw;
        }
    }
    if (flag)
        *flag = f;
    if (value)
        *value = v;
    if (size)
        *size = int64_t(get_be32(b + 8)) * 65536 + int64_t(get_be32(b + 12));
    if (name) {
        std::size_t n = strnlen(reinterpret_cast<const char*>(b + 16), HeaderBlock::NAME_FIELD);
        std::memcpy(name, b + 16, n);
        name[n] = '\0';
        name[NAME_BUFFER - 1] = '\0';
    }
    return get_be32(b);
}

void send_header(TransferState& t, socket_t sock, int32_t type, bool flag, int32_t value,
                 int64_t size, const char* name) {
    HeaderBlock block;
    encode_header(block, type, flag, value, size, name);
    send_all(t, sock, block.bytes, HeaderBlock::SIZE);
}

int32_t recv_header(TransferState& t, socket_t sock, int* flag, int32_t* value, int64_t* size,
                    char* name) {
    HeaderBlock block;
    recv_all(t, sock, block.bytes, HeaderBlock::SIZE);
    return decode_header(block, flag, value, size, name);
}

void check_peer(TransferState& t, socket_t sock, bool sending) {
    if (!peer_gone(sock, sending))
        return;
    errno = ETIMEDOUT;
    fatal_error(t, sending ? "Sending data" : "Receiving data");
}

void wait_socket(TransferState& t, socket_t sock, short events) {
    while (!t.wait_ready(sock, events, CHECK_PEER_MS))
        check_peer(t, sock, events & POLLOUT);
}

void send_all(TransferState& t, socket_t sock, const void* buffer, int64_t length) {
    const char* p = static_cast<const char*>(buffer);
    while (length > 0) {
        ssize_t n = ::send(sock, p, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && would_block(n)) {
            check_peer(t, sock, true);
            continue;
        }
        if (n <= 0)
            fatal_error(t, "Sending data");
        p += n;
        length -= n;
    }
}

int64_t recv_some(TransferState& t, socket_t sock, void* buffer, int64_t length) {
    for (;;) {
        ssize_t n = receive_some(t.spin, sock, static_cast<char*>(buffer),
                                 static_cast<std::size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (would_block(n)) {
            check_peer(t, sock, false);
            continue;
        }
        if (n < 0)
            fatal_error(t, "Receiving data");
        if (n == 0)
            fatal_error_text(t, "Connection closed by peer", "Receiving data");
        return n;
    }
}

void recv_all(TransferState& t, socket_t sock, void* buffer, int64_t length) {
    char* p = static_cast<char*>(buffer);
    while (length > 0) {
        int64_t n = recv_some(t, sock, p, length);
        p += n;
        length -= n;
    }
}

socket_t connect_to_host(TransferState& t, const char* host, uint16_t port) {
    Fd sock(make_stream_socket());
    if (sock.fd < 0)
        fatal_error(t, "Creating socket");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(host, nullptr, &hints, &found);
        if (rc != 0 || !found) {
            const char* why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
            if (found)
                freeaddrinfo(found);
            fatal_error_text(t, why, "Invalid IP or hostname");
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }

    // Non-blocking, so that a stop ends the wait for the peer at once.
    set_blocking(sock.fd, false);
    t.throw_if_stopped();
    int rc = ::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc < 0 && errno != EINPROGRESS)
        fatal_error(t, "Connecting to host '%s'", host);
    if (rc < 0) {
        t.wait_ready(sock.fd, POLLOUT);
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        if (err != 0) {
            errno = err;
            fatal_error(t, "Connecting to host '%s'", host);
        }
    }
    set_blocking(sock.fd, true);
    tune_connected_socket(sock.fd);
    return sock.release();
}

socket_t listen_and_accept(TransferState& t, uint16_t port) {
    Fd listener(make_stream_socket());
    if (listener.fd < 0)
        fatal_error(t, "Could not create socket");
    int on = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        fatal_error(t, "Could not open port %d", int(port));
    if (::listen(listener.fd, 1) < 0)
        fatal_error(t, "Could not listen on port %d", int(port));

    for (;;) {
        t.wait_ready(listener.fd, POLLIN);
        socket_t peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) {
            tune_connected_socket(peer);
            return peer; // the listener closes here: no second peer gets in
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
            continue;
        fatal_error(t, "Could not accept client connection");
    }
}

} // namespace engine
