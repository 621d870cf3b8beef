// SPDX-License-Identifier: MIT
// The digest of a file's content that two Ferrik ends compare: XXH3 with 128 bits.
#pragma once

#include "engine/internal.h"

#include "engine/platform/platform.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace engine {

constexpr std::size_t DIGEST_SIZE = 16;
using DigestBytes = std::array<unsigned char, DIGEST_SIZE>;

class Digest {
  public:
    Digest();
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void reset();
    void add(const void* data, std::size_t length);
    // Big-endian, the same bytes at both ends whatever the machine.
    DigestBytes value() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Adds bytes [from, to) of the file, read through the buffer. False where they cannot be
// read (plat::error() tells) or the file is shorter.
bool digest_file(Digest& digest, plat::fd_t file, int64_t from, int64_t to, unsigned char* buffer,
                 std::size_t buffer_size);

} // namespace engine
