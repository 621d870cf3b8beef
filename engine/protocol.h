// SPDX-License-Identifier: MIT
// The connection: headers and bytes through the transfer's channel, the waits that look at
// the peer, and how the connection is made.
#pragma once

#include "engine/internal.h"

#include "engine/engine.h"
#include "engine/wire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

class Channel;
struct TransferState;

// Through the channel given; the transfer t is the one whose stop ends the wait and whose
// error leaves it.
void send_header(TransferState& t, Channel& channel, int32_t type, bool flag, int32_t value,
                 int64_t size, const char* name);
int32_t recv_header(TransferState& t, Channel& channel, int* flag, int32_t* value, int64_t* size,
                    char* name);
void send_all(TransferState& t, Channel& channel, const void* buffer, int64_t length);
void recv_all(TransferState& t, Channel& channel, void* buffer, int64_t length);
// At least one byte and at most length, whatever has arrived; failures as for recv_all.
int64_t recv_some(TransferState& t, Channel& channel, void* buffer, int64_t length);

// The same through the transfer's own channel.
void send_header(TransferState& t, int32_t type, bool flag, int32_t value, int64_t size,
                 const char* name);
int32_t recv_header(TransferState& t, int* flag, int32_t* value, int64_t* size, char* name);

// The same on a bare socket, as a scripted peer of a test speaks.
void send_header(TransferState& t, socket_t sock, int32_t type, bool flag, int32_t value,
                 int64_t size, const char* name);
int32_t recv_header(TransferState& t, socket_t sock, int* flag, int32_t* value, int64_t* size,
                    char* name);
void send_all(TransferState& t, socket_t sock, const void* buffer, int64_t length);
void recv_all(TransferState& t, socket_t sock, void* buffer, int64_t length);

// Waits until the channel is ready for `events` (plat::READABLE, plat::WRITABLE). A stop
// leaves the transfer; a peer that acknowledges nothing of what waits for it for about two
// minutes ends it with the "Sending data" or "Receiving data" error.
void wait_channel(TransferState& t, Channel& channel, short events);
// That end, when the peer has gone; else nothing.
void check_peer(TransferState& t, Channel& channel, bool sending);

// The "Receiving data" fatal error for a receive that moved nothing: the peer closed, or the
// system says why.
[[noreturn]] void receive_failed(TransferState& t, const plat::Io& io);

// An address as typed, with or without the brackets of an IPv6 literal ("[::1]"), as the
// resolver takes it.
std::string bare_address(const std::string& address);
// A host as shown before a ":PORT": an IPv6 literal in brackets, anything else as it is.
std::string shown_host(const std::string& host);

// host: a literal of either family, bracketed or not, or a name; each of its addresses is
// tried in turn.
socket_t connect_to_host(TransferState& t, const char* host, uint16_t port);

// A listening end that takes one peer after another, so that a peer it refuses does not
// cost the transfer its port. Failures are the transfer t's fatal errors.
class Listener {
  public:
    // bind_address empty: every address of both families; else only the addresses of that
    // literal (bracketed or not) or name.
    Listener(TransferState& t, uint16_t port, const std::string& bind_address);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // The next peer; a stop of t ends the wait.
    socket_t accept(TransferState& t);
    // A peer that is there already, or NO_SOCKET; a stop of t leaves the transfer.
    socket_t accept_now(TransferState& t);
    // To wait on beside other handles: readable when a peer may be there.
    const std::vector<socket_t>& handles() const { return listening_.handles(); }
    // The last accepted peer's address and port as a log shows them.
    const std::string& peer_text() const { return peer_text_; }
    plat::Listening& listening() { return listening_; }

  private:
    plat::Listening listening_;
    std::string peer_text_;
};

// One peer on every address, the port closed behind it.
socket_t listen_and_accept(TransferState& t, uint16_t port);

} // namespace engine
