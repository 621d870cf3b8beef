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
    // Ours too, once the confirmation carried STREAM_EXTRAS (stream.h tells their fields).
    HDR_OUTCOME = 9, // receiving end: how the file of the oldest data frame ended
    HDR_AGAIN = 10,  // sending end: a file whose digest differed, again from its start
    HDR_FIRST = 11,  // sending end: mode and digest of the file that carried the offer
    HDR_TOTALS = 12, // sending end: the whole transfer's files and bytes, or the count so far
    HDR_NAME = 13,   // sending end: more of the next header's name, which the field cut
    // Ours, before anything else, between ends that share a code: a step of the exchange
    // that proves the code (`value`: which step; the name field: its bytes in hex).
    HDR_CODE = 16,
    // Ours: a listening end that stays for the next transfer tells a Ferrik peer that comes
    // while one runs that it is busy, and closes.
    HDR_BUSY = 17,
};

// The value field of an acceptance (its magnitude) and of HDR_STREAM.
constexpr int32_t ACCEPT_STREAM = 1;
constexpr int32_t ACCEPT_STREAM_EXTRAS = 2;
constexpr int32_t ACCEPT_STREAM_CHECKSUM = 3; // and this end asks for --checksum
constexpr int32_t ACCEPT_KIND = 0xf;          // the part of the value that is one of the above
// Bits beside it: what the receiving end's system holds and reads, and what it says of the
// item that carried the offer.
constexpr int32_t ACCEPT_ANY_NAME = 0x10;   // any name but "", ".", ".." and one with '/'
constexpr int32_t ACCEPT_LONG_NAMES = 0x20; // names longer than the field, through HDR_NAME
constexpr int32_t ACCEPT_COMPARE = 0x40;    // skipped for now: keep it and send its digest
constexpr int32_t ACCEPT_FAILED = 0x80;     // it failed here; the name field tells why
constexpr int32_t ACCEPT_EARLY_END = 0x100; // takes STREAM_EARLY_END
// STREAM_EARLY_END: HDR_END follows the last data, ahead of the outcomes; files asked again
// after it come behind it, then a last HDR_END.
enum : int32_t { STREAM_EXTRAS = 1, STREAM_CHECKSUM = 2, STREAM_EARLY_END = 4 };
// The value field of HDR_OUTCOME; of HDR_SKIP, FAILED when the receiving end could not; of
// HDR_ACCEPT, LARGER when the copy there is larger and is taken again from the start.
enum : int32_t {
    OUTCOME_STORED = 0,
    OUTCOME_FAILED = 1,
    OUTCOME_DIFFERS = 2,
    OUTCOME_SAME = 3,
    OUTCOME_LARGER = 4,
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
