// SPDX-License-Identifier: MIT
// The wire format and the connection.
#pragma once

#include "engine/internal.h"

#include "engine/engine.h"

#include <cstdint>

namespace engine {

using socket_t = int;
constexpr socket_t INVALID_SOCKET_VALUE = -1;

constexpr int BLOCK_SIZE = 65536;

enum HeaderType : int32_t {
    HDR_FILE = 1,
    HDR_DIR = 2,
    HDR_UP = 3,
    HDR_END = 4,
    HDR_ACCEPT = 5,
    HDR_SKIP = 6,
    // Ours, between two ends that agreed on the streamed conversation only.
    HDR_STREAM = 7, // the sending end confirms: from here on the conversation is streamed
    HDR_DATA = 8,   // the data of the oldest accepted file follows, `size` bytes
};

// The 256-byte record as it travels; integers are big-endian.
struct HeaderBlock {
    static constexpr int SIZE = 256;
    static constexpr int NAME_FIELD = 239;
    static constexpr unsigned char MARKER = '+';
    unsigned char bytes[SIZE];
};
static_assert(sizeof(HeaderBlock) == 256);

// Largest byte count the size field carries (2^47 - 1).
constexpr int64_t MAX_WIRE_SIZE = (int64_t(1) << 47) - 1;
// Size of the caller's buffer for a received name: 239 bytes and a NUL.
constexpr int NAME_BUFFER = 240;

// Pure encoding and decoding, so tests and fuzzers need no socket.
void encode_header(HeaderBlock& block, int32_t type, bool flag, int32_t value, int64_t size,
                   const char* name);
int32_t decode_header(const HeaderBlock& block, int* flag, int32_t* value, int64_t* size,
                      char* name);

struct TransferState;

// The transfer t is the one whose stop ends the wait and whose error leaves it.
void send_header(TransferState& t, socket_t sock, int32_t type, bool flag, int32_t value,
                 int64_t size, const char* name);
int32_t recv_header(TransferState& t, socket_t sock, int* flag, int32_t* value, int64_t* size,
                    char* name);

void send_all(TransferState& t, socket_t sock, const void* buffer, int64_t length);
void recv_all(TransferState& t, socket_t sock, void* buffer, int64_t length);
// At least one byte and at most length, whatever has arrived; failures as for recv_all.
int64_t recv_some(TransferState& t, socket_t sock, void* buffer, int64_t length);

// Waits until sock is ready for `events` (poll(2) flags). A stop leaves the transfer; a peer
// that acknowledges nothing of what waits for it for about two minutes ends it with the
// "Sending data" or "Receiving data" error.
void wait_socket(TransferState& t, socket_t sock, short events);
// That end, when the peer has gone; else nothing.
void check_peer(TransferState& t, socket_t sock, bool sending);

socket_t connect_to_host(TransferState& t, const char* host, uint16_t port);
socket_t listen_and_accept(TransferState& t, uint16_t port);

} // namespace engine
