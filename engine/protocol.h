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

void send_header(socket_t sock, int32_t type, bool flag, int32_t value, int64_t size,
                 const char* name);
int32_t recv_header(socket_t sock, int* flag, int32_t* value, int64_t* size, char* name);

void send_all(socket_t sock, const void* buffer, int64_t length);
void recv_all(socket_t sock, void* buffer, int64_t length);

socket_t connect_to_host(const char* host, uint16_t port);
socket_t listen_and_accept(uint16_t port);

} // namespace engine
