// SPDX-License-Identifier: MIT
#include "engine/cpace.h"

#include <sodium.h>

#include <cstring>

namespace engine::cpace {

namespace {

// Computes the values of a CPace exchange from byte strings, keeping no state between calls.
// calculate_generator hashes password and identifiers to a point, scalar_mult makes from it the
// share that message packs, and parse_message with scalar_mult_vfy turn the peer's share into the
// common point that isk hashes into the key. Both ends must pass identical prs, ci and sid to
// arrive at one key.
const char DSI[] = "CPaceRistretto255";
const char DSI_ISK[] = "CPaceRistretto255_ISK";
constexpr std::size_t HASH_BLOCK = 128; // SHA-512's input block

Bytes text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

// Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes 0xAC 0x02. The
// do-while gives a length of zero its one byte.
void append_length(Bytes& out, std::size_t length) {
    do {
        unsigned char byte = length & 0x7f;
        length >>= 7;
        if (length)
            byte |= 0x80;
        out.push_back(byte);
    } while (length);
}

std::size_t length_of_length(std::size_t length) {
    Bytes b;
    append_length(b, length);
    return b.size();
}

// Reads one length-prefixed part at `at`; false where the bytes run out.
bool read_part(const Bytes& in, std::size_t& at, Bytes& part) {
    std::size_t length = 0;
    for (int shift = 0;; shift += 7) {
        // At most five length bytes, at shifts 0 to 28, so the shift stays below the width of a
        // 32-bit size_t.
        if (at >= in.size() || shift > 28)
            return false;
        unsigned char byte = in[at++];
        length |= std::size_t(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            break;
    }
    // Compared by subtraction, since at + length could wrap for a huge announced length.
    if (in.size() - at < length)
        return false;
    part.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                in.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    return true;
}

} // namespace

Bytes prefix_free_cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        append_length(out, part.size());
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes generator_string(const Bytes& prs, const Bytes& ci, const Bytes& sid) {
    const Bytes dsi = text(DSI);
    // The last 1 is the padding's own length byte, enough while zpad is below 128. A 12-byte prs
    // gives used = 1 + 12 + 1 + 17 + 1 = 32 and zpad = 96, so what follows the padding starts at
    // the second block.
    const std::size_t used =
        length_of_length(prs.size()) + prs.size() + length_of_length(dsi.size()) + dsi.size() + 1;
    const std::size_t zpad = used < HASH_BLOCK ? HASH_BLOCK - used : 0;
    return prefix_free_cat({dsi, prs, Bytes(zpad, 0), ci, sid});
}

bool calculate_generator(const Bytes& prs, const Bytes& ci, const Bytes& sid,
                         std::array<unsigned char, POINT_SIZE>& g) {
    const Bytes s = generator_string(prs, ci, sid);
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(hash, s.data(), s.size());
    const bool ok = crypto_core_ristretto255_from_hash(g.data(), hash) == 0;
    sodium_memzero(hash, sizeof hash);
    return ok;
}

std::array<unsigned char, SCALAR_SIZE> sample_scalar() {
    std::array<unsigned char, SCALAR_SIZE> y;
    crypto_core_ristretto255_scalar_random(y.data());
    return y;
}

bool scalar_mult(const std::array<unsigned char, SCALAR_SIZE>& y,
                 const std::array<unsigned char, POINT_SIZE>& g,
                 std::array<unsigned char, POINT_SIZE>& out) {
    return crypto_scalarmult_ristretto255(out.data(), y.data(), g.data()) == 0;
}

bool scalar_mult_vfy(const std::array<unsigned char, SCALAR_SIZE>& y, const unsigned char* x,
                     std::array<unsigned char, POINT_SIZE>& out) {
    // libsodium refuses an encoding that is no point and a result that is the identity.
    if (crypto_core_ristretto255_is_valid_point(x) != 1)
        return false;
    return crypto_scalarmult_ristretto255(out.data(), y.data(), x) == 0;
}

Bytes message(const std::array<unsigned char, POINT_SIZE>& y, const Bytes& ad) {
    return prefix_free_cat({Bytes(y.begin(), y.end()), ad});
}

bool parse_message(const Bytes& msg, std::array<unsigned char, POINT_SIZE>& y, Bytes& ad) {
    std::size_t at = 0;
    Bytes point;
    // Trailing bytes are refused too. On failure y is untouched, but ad may already be
    // overwritten.
    if (!read_part(msg, at, point) || point.size() != POINT_SIZE || !read_part(msg, at, ad) ||
        at != msg.size())
        return false;
    std::memcpy(y.data(), point.data(), POINT_SIZE);
    return true;
}

std::array<unsigned char, ISK_SIZE> isk(const Bytes& sid,
                                        const std::array<unsigned char, POINT_SIZE>& k,
                                        const Bytes& msg_initiator, const Bytes& msg_responder) {
    Bytes in = prefix_free_cat({text(DSI_ISK), sid, Bytes(k.begin(), k.end())});
    // Appended without a further length, as message() has framed their parts. The order goes by
    // role, so both ends hash the same bytes.
    in.insert(in.end(), msg_initiator.begin(), msg_initiator.end());
    in.insert(in.end(), msg_responder.begin(), msg_responder.end());
    std::array<unsigned char, ISK_SIZE> out;
    crypto_hash_sha512(out.data(), in.data(), in.size());
    // The buffer holds a copy of the shared point k.
    sodium_memzero(in.data(), in.size());
    return out;
}

} // namespace engine::cpace
