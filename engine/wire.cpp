// SPDX-License-Identifier: MIT
#include "engine/wire.h"

#include <cstring>

namespace engine {

namespace {

// Packs and unpacks the fixed 256-byte header, with no socket and no shared state. Both directions
// use the two big-endian helpers: type at byte 0, value at 4, size split over 8 and 12, name from
// 16, marker at 255. The flag travels as the sign of the value.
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

} // namespace

void encode_header(HeaderBlock& block, int32_t type, bool flag, int32_t value, int64_t size,
                   const char* name) {
    unsigned char* b = block.bytes;
    std::memset(b, 0, HeaderBlock::SIZE);
    put_be32(b, static_cast<uint32_t>(type));
    uint32_t field = static_cast<uint32_t>(value);
    // A flagged 2 goes out as 0xFFFFFFFE and is read back as -2: flag 1, value 2. A flagged 0 has
    // no sign to carry and arrives unflagged.
    if (flag)
        field = 0u - field;
    put_be32(b + 4, field);
    uint64_t usize = static_cast<uint64_t>(size);
    // The second word holds 16 bits only: 300000 becomes 4 and 37856, and 4 * 65536 + 37856
    // restores it.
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
    // Without the marker, flag and value are reported as 0.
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

} // namespace engine
