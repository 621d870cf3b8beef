// SPDX-License-Identifier: MIT
#include "engine/protocol.h"

#include "engine/channel.h"
#include "engine/errors.h"
#include "engine/transfer.h"

#include <cerrno>

namespace engine {

namespace {

// How long a blocked call waits before it looks at the peer again.
constexpr int CHECK_PEER_MS = 5000;

// The conversation waits for the peer once per file. On a fast link the answer comes
// sooner than a blocked thread is woken on many machines, so a receive first waits actively
// for a short while. Where that keeps finding nothing (a slow link) it rests for a while,
// so no CPU is burnt for nothing.
constexpr int64_t SPIN_NS = 50000;
// Counts dry spins in a row, since an answer caught while spinning sets the count back to zero.
constexpr int MAX_DRY_SPINS = 8;
// Counted in receives that find nothing at the first look, not in time.
constexpr int REST_WAITS = 1000;

// Looks once without waiting, then spins for up to SPIN_NS, then falls back to a waiting receive.
// The counts in spin outlive the call, so what earlier receives found decides whether this one
// spins. Data that is there at the first look leaves both counts as they are.
plat::Io receive_spinning(ReceiveSpin& spin, Channel& channel, void* p, std::size_t length) {
    plat::Io io = channel.receive(p, length, false);
    if (io.status != plat::Io::WouldBlock)
        return io;
    if (spin.rest > 0) {
        --spin.rest;
    } else {
        const int64_t until = plat::monotonic_ns() + SPIN_NS;
        do {
            io = channel.receive(p, length, false);
            if (io.status != plat::Io::WouldBlock) {
                spin.dry = 0;
                return io;
            }
        } while (plat::monotonic_ns() < until);
        // The eighth dry spin in a row starts the rest: the next 1000 receives that find nothing
        // at once go straight to the waiting call, and the one after them spins again. Clearing
        // dry gives that later attempt a full eight tries.
        if (++spin.dry >= MAX_DRY_SPINS) {
            spin.dry = 0;
            spin.rest = REST_WAITS;
        }
    }
    // This can still come back as WouldBlock; recv_some takes that as its cue to look for a stop
    // and at the peer.
    return channel.receive(p, length, true);
}

} // namespace

void receive_failed(TransferState& t, const plat::Io& io) {
    // An orderly close is not a system error, so it needs a text of its own; the other failures
    // are reported from the error that the receive left behind, which nothing may overwrite on the
    // way here.
    if (io.status == plat::Io::Closed)
        fatal_error_text(t, "Connection closed by peer", "Receiving data");
    fatal_error(t, "Receiving data");
}

void send_header(TransferState& t, Channel& channel, int32_t type, bool flag, int32_t value,
                 int64_t size, const char* name) {
    HeaderBlock block;
    encode_header(block, type, flag, value, size, name);
    send_all(t, channel, block.bytes, HeaderBlock::SIZE);
}

int32_t recv_header(TransferState& t, Channel& channel, int* flag, int32_t* value, int64_t* size,
                    char* name) {
    HeaderBlock block;
    recv_all(t, channel, block.bytes, HeaderBlock::SIZE);
    const int32_t type = decode_header(block, flag, value, size, name);
    // A busy peer may answer with this in place of the header expected, so it ends the transfer
    // here and no caller has to handle the type.
    if (type == HDR_BUSY)
        fatal_error_text(t, "try again once its transfer has ended",
                         "The peer is busy with another transfer");
    return type;
}

void send_header(TransferState& t, int32_t type, bool flag, int32_t value, int64_t size,
                 const char* name) {
    send_header(t, *t.channel, type, flag, value, size, name);
}

int32_t recv_header(TransferState& t, int* flag, int32_t* value, int64_t* size, char* name) {
    return recv_header(t, *t.channel, flag, value, size, name);
}

// Only the route differs from the transfer's own channel: t still supplies the stop, the errors
// and, for receives, the spin counts.
void send_header(TransferState& t, socket_t sock, int32_t type, bool flag, int32_t value,
                 int64_t size, const char* name) {
    SocketChannel channel(sock);
    send_header(t, channel, type, flag, value, size, name);
}

int32_t recv_header(TransferState& t, socket_t sock, int* flag, int32_t* value, int64_t* size,
                    char* name) {
    SocketChannel channel(sock);
    return recv_header(t, channel, flag, value, size, name);
}

void send_all(TransferState& t, socket_t sock, const void* buffer, int64_t length) {
    SocketChannel channel(sock);
    send_all(t, channel, buffer, length);
}

void recv_all(TransferState& t, socket_t sock, void* buffer, int64_t length) {
    SocketChannel channel(sock);
    recv_all(t, channel, buffer, length);
}

void check_peer(TransferState& t, Channel& channel, bool sending) {
    if (!channel.peer_gone(sending))
        return;
    // No call has failed at this point, so the error that the message reports has to be set by
    // hand.
    plat::set_error(ETIMEDOUT);
    fatal_error(t, sending ? "Sending data" : "Receiving data");
}

void wait_channel(TransferState& t, Channel& channel, short events) {
    // A wait for both directions counts as sending, in the question to the channel and in the
    // error text.
    while (!t.wait_ready(channel, events, CHECK_PEER_MS))
        check_peer(t, channel, events & plat::WRITABLE);
}

void send_all(TransferState& t, Channel& channel, const void* buffer, int64_t length) {
    const char* p = static_cast<const char*>(buffer);
    while (length > 0) {
        plat::Io io = channel.send(p, static_cast<std::size_t>(length), true);
        // Nothing was taken, so the same bytes are offered again. The stop is looked at first, so
        // that a stopped transfer ends as stopped even if its peer has gone too.
        if (io.status == plat::Io::WouldBlock) {
            t.throw_if_stopped();
            check_peer(t, channel, true);
            continue;
        }
        if (!io.done())
            fatal_error(t, "Sending data");
        // A send may take only part: of 100 bytes with 60 taken, the next round offers the
        // remaining 40.
        p += io.count;
        length -= io.count;
    }
}

int64_t recv_some(TransferState& t, Channel& channel, void* buffer, int64_t length) {
    for (;;) {
        plat::Io io = receive_spinning(t.spin, channel, buffer, static_cast<std::size_t>(length));
        if (io.status == plat::Io::WouldBlock) {
            t.throw_if_stopped();
            check_peer(t, channel, false);
            continue;
        }
        // A close counts as a failure here as well, so callers never have to treat a zero count as
        // the end of the data.
        if (!io.done())
            receive_failed(t, io);
        return io.count;
    }
}

void recv_all(TransferState& t, Channel& channel, void* buffer, int64_t length) {
    char* p = static_cast<char*>(buffer);
    while (length > 0) {
        int64_t n = recv_some(t, channel, p, length);
        p += n;
        length -= n;
    }
}

std::string bare_address(const std::string& address) {
    // Both brackets must be there: "[::1]" becomes "::1", while "[::1" stays as it is. The size
    // test comes first because front and back are undefined on an empty string.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        return address.substr(1, address.size() - 2);
    return address;
}

std::string shown_host(const std::string& host) {
    // Stripping first keeps brackets from doubling: "::1" and "[::1]" both give "[::1]". Any colon
    // marks an IPv6 literal, so the host must come without its port.
    std::string bare = bare_address(host);
    return bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
}

socket_t connect_to_host(TransferState& t, const char* host, uint16_t port) {
    socket_t sock = plat::NO_SOCKET;
    std::string resolver_text;
    t.throw_if_stopped();
    switch (plat::connect(bare_address(host).c_str(), port, &t.wake, sock, resolver_text)) {
    case plat::Connect::Connected:
        return sock;
    // The cases without a break rely on the fatal errors not returning.
    case plat::Connect::NoSocket:
        fatal_error(t, "Creating socket");
    case plat::Connect::UnknownHost:
        fatal_error_text(t, resolver_text.c_str(), "Invalid IP or hostname");
    case plat::Connect::Stopped:
        // Should no stop stand after all, this returns and the attempt ends as an ordinary
        // connection failure.
        t.throw_if_stopped();
        break;
    case plat::Connect::Failed:
        break;
    }
    fatal_error(t, "Connecting to host '%s'", host);
}

Listener::Listener(TransferState& t, uint16_t port, const std::string& bind_address) {
    std::string resolver_text;
    // Every outcome but Listening leaves by a fatal error, so a Listener that exists is listening.
    switch (listening_.open(port, bare_address(bind_address), resolver_text)) {
    case plat::Listen::Listening:
        return;
    case plat::Listen::UnknownAddress:
        fatal_error_text(t, resolver_text.c_str(), "Invalid IP or hostname");
    case plat::Listen::NoSocket:
        fatal_error(t, "Could not create socket");
    case plat::Listen::CannotListen:
        fatal_error(t, "Could not listen on port %d", int(port));
    default:
        fatal_error(t, "Could not open port %d", int(port));
    }
}

socket_t Listener::accept(TransferState& t) {
    socket_t sock = plat::NO_SOCKET;
    switch (listening_.accept(&t.wake, sock, peer_text_)) {
    case plat::Listen::Accepted:
        return sock;
    case plat::Listen::Stopped:
        t.throw_if_stopped();
        break;
    default:
        break;
    }
    fatal_error(t, "Could not accept client connection");
}

socket_t Listener::accept_now(TransferState& t) {
    socket_t sock = plat::NO_SOCKET;
    switch (listening_.accept(&t.wake, sock, peer_text_, 0)) {
    case plat::Listen::Accepted:
        return sock;
    // With a wait of zero this means that no peer is there yet, which is an answer and not an
    // error; in accept the same status would be fatal.
    case plat::Listen::Listening:
        return plat::NO_SOCKET;
    case plat::Listen::Stopped:
        t.throw_if_stopped();
        break;
    default:
        break;
    }
    fatal_error(t, "Could not accept client connection");
}

socket_t listen_and_accept(TransferState& t, uint16_t port) {
    // The Listener is a temporary that lasts until accept has returned or thrown; the accepted
    // socket is handed on by value and does not depend on it.
    return Listener(t, port, std::string()).accept(t);
}

} // namespace engine
