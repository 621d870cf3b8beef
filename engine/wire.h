// SPDX-License-Identifier: MIT
// The wire format: the 256-byte header and its fields, pure encoding and decoding.
#pragma once

#include "engine/internal.h"

#include "engine/platform/platform.h"

#include <cstdint>

namespace engine {

using socket_t = plat::socket_t;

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
    // Ours, before anything else, between ends that share a code: a step of the exchange
    // that proves the code (`value`: which step; the name field: its bytes in hex).
    HDR_CODE = 16,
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

} // namespace engine
