// SPDX-License-Identifier: MIT
#include "engine/digest.h"

#include <cerrno>

// The Windows build has no library of it: the header holds all of it.
#ifdef _WIN32
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

namespace engine {

struct Digest::State {
    XXH3_state_t* xxh = XXH3_createState();
    ~State() { XXH3_freeState(xxh); }
};

Digest::Digest() : state_(std::make_unique<State>()) {
    reset();
}

Digest::~Digest() = default;

void Digest::reset() {
    XXH3_128bits_reset(state_->xxh);
}

void Digest::add(const void* data, std::size_t length) {
    XXH3_128bits_update(state_->xxh, data, length);
}

DigestBytes Digest::value() const {
    const XXH128_hash_t hash = XXH3_128bits_digest(state_->xxh);
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, hash);
    DigestBytes out;
    for (std::size_t i = 0; i < DIGEST_SIZE; ++i)
        out[i] = canonical.digest[i];
    return out;
}

bool digest_file(Digest& digest, plat::fd_t file, int64_t from, int64_t to, unsigned char* buffer,
                 std::size_t buffer_size) {
    while (from < to) {
        const int64_t want = to - from < int64_t(buffer_size) ? to - from : int64_t(buffer_size);
        const int64_t n = plat::read_at(file, buffer, static_cast<std::size_t>(want), from);
        if (n <= 0) {
            if (n == 0)
                plat::set_error(EIO);
            return false;
        }
        digest.add(buffer, static_cast<std::size_t>(n));
        from += n;
    }
    return true;
}

} // namespace engine
