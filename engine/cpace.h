// SPDX-License-Identifier: MIT
// CPace, the balanced password-authenticated key exchange of the CFRG, on ristretto255 with
// SHA-512. Pure computation: the caller moves the messages.
#pragma once

#include "engine/internal.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace engine::cpace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t POINT_SIZE = 32;
constexpr std::size_t SCALAR_SIZE = 32;
constexpr std::size_t ISK_SIZE = 64;

// The length (LEB128) and then the bytes, for each part in turn.
Bytes prefix_free_cat(const std::vector<Bytes>& parts);

// The string that the generator is hashed from: the domain, the password, the zero padding
// that fills SHA-512's first block, the channel identifier and the session's.
Bytes generator_string(const Bytes& prs, const Bytes& ci, const Bytes& sid);
// The encoded generator; false where the hash maps to no usable point (never in practice).
bool calculate_generator(const Bytes& prs, const Bytes& ci, const Bytes& sid,
                         std::array<unsigned char, POINT_SIZE>& g);

// A fresh secret scalar from the system's random source.
std::array<unsigned char, SCALAR_SIZE> sample_scalar();
// Y = g^y, encoded; false where the result is the neutral element.
bool scalar_mult(const std::array<unsigned char, SCALAR_SIZE>& y,
                 const std::array<unsigned char, POINT_SIZE>& g,
                 std::array<unsigned char, POINT_SIZE>& out);
// The same for a received encoding: false where it decodes to no point or the result is the
// neutral element (the exchange must then end).
bool scalar_mult_vfy(const std::array<unsigned char, SCALAR_SIZE>& y, const unsigned char* x,
                     std::array<unsigned char, POINT_SIZE>& out);

// A message: the public share and the associated data, prefix-free.
Bytes message(const std::array<unsigned char, POINT_SIZE>& y, const Bytes& ad);
// Parses a received message; false where its lengths do not add up or Y is not 32 bytes.
bool parse_message(const Bytes& msg, std::array<unsigned char, POINT_SIZE>& y, Bytes& ad);

// The intermediate session key, the initiator's message first.
std::array<unsigned char, ISK_SIZE> isk(const Bytes& sid,
                                        const std::array<unsigned char, POINT_SIZE>& k,
                                        const Bytes& msg_initiator, const Bytes& msg_responder);

} // namespace engine::cpace
