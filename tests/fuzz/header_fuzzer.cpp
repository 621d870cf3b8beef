// SPDX-License-Identifier: MIT
// The first 256 bytes are a header block as it arrives; any bytes after them are a name
// handed to the encoder. Checks the decoded fields against the bytes, and that decoding
// what was encoded from them gives them back.
#include "engine/log.h"
#include "engine/protocol.h"
#include "tests/fuzz/check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace engine;
using fuzz::check;

const char* const fuzz::subject = "header";

namespace {

int32_t be32(const unsigned char* p) {
    return static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                                (uint32_t(p[2]) << 8) | p[3]);
}

struct Decoded {
    int32_t type;
    int flag;
    int32_t value;
    int64_t size;
    std::string name;
};

Decoded decode(const HeaderBlock& block) {
    // Exactly the documented size on the heap, so a write past it is caught.
    std::unique_ptr<char[]> name(new char[NAME_BUFFER]);
    std::memset(name.get(), 'x', NAME_BUFFER);
    Decoded d{};
    d.flag = -1;
    d.type = decode_header(block, &d.flag, &d.value, &d.size, name.get());
    check(std::memchr(name.get(), '\0', NAME_BUFFER) != nullptr, "name not terminated");
    d.name = name.get();
    return d;
}

void check_against_bytes(const HeaderBlock& block, const Decoded& d) {
    const unsigned char* b = block.bytes;
    check(d.type == be32(b), "type");
    if (b[255] != HeaderBlock::MARKER) {
        check(d.flag == 0 && d.value == 0, "flag and value without the marker");
    } else {
        int32_t raw = be32(b + 4);
        check(d.flag == (raw < 0 ? 1 : 0), "flag");
        check(static_cast<uint32_t>(d.value) ==
                  (raw < 0 ? 0u - static_cast<uint32_t>(raw) : static_cast<uint32_t>(raw)),
              "value");
    }
    check(d.size == int64_t(be32(b + 8)) * 65536 + be32(b + 12), "size");
    std::size_t n = d.name.size();
    check(n <= HeaderBlock::NAME_FIELD, "name longer than its field");
    check(std::memcmp(d.name.data(), b + 16, n) == 0, "name bytes");
    check(n == HeaderBlock::NAME_FIELD || b[16 + n] == '\0', "name cut before its end");

    int32_t bare = decode_header(block, nullptr, nullptr, nullptr, nullptr);
    check(bare == d.type, "type without outputs");
}

void check_round_trip(const Decoded& d) {
    HeaderBlock again;
    encode_header(again, d.type, d.flag != 0, d.value, d.size, d.name.c_str());
    check(again.bytes[255] == HeaderBlock::MARKER, "marker written");
    Decoded e = decode(again);
    check(e.type == d.type && e.flag == d.flag && e.value == d.value, "round trip of fields");
    check(e.name == d.name, "round trip of the name");
    // The wire holds 48 bits of size; a decoded size beyond them cannot travel again.
    int64_t high = d.size >> 16;
    if (high >= INT32_MIN && high <= INT32_MAX)
        check(e.size == d.size, "round trip of the size");
}

void check_encoded_name(const uint8_t* data, std::size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    name = name.c_str(); // up to the first NUL, as a C text ends
    HeaderBlock block;
    encode_header(block, HDR_FILE, false, 0, 0, name.c_str());
    Decoded d = decode(block);
    check(d.name == name.substr(0, HeaderBlock::NAME_FIELD), "long name cut to its field");

    // No control reaches the terminal: none of C0, DEL, or C1 written as UTF-8; a name
    // without any of them, nor a byte from 0x80 to 0x9F, prints as it is.
    const std::string shown = printable_name(name.c_str());
    bool plain = true;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        unsigned char u = static_cast<unsigned char>(shown[i]);
        check(u >= 0x20 && u != 0x7F, "printed name holds a C0 control or DEL");
        bool c1 = u == 0xC2 && i + 1 < shown.size() &&
                  static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(shown[i + 1]) <= 0x9F;
        check(!c1, "printed name holds a C1 control");
    }
    for (unsigned char u : name)
        plain = plain && u >= 0x20 && u != 0x7F && (u < 0x80 || u > 0x9F);
    if (plain)
        check(shown == name, "printed name bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    HeaderBlock block{};
    std::memcpy(block.bytes, data, size < sizeof block.bytes ? size : sizeof block.bytes);
    Decoded d = decode(block);
    check_against_bytes(block, d);
    check_round_trip(d);
    if (size > sizeof block.bytes)
        check_encoded_name(data + sizeof block.bytes, size - sizeof block.bytes);
    return 0;
}
