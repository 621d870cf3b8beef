// SPDX-License-Identifier: MIT
// A descriptor that closes itself, so no way out of a transfer leaks one.
#pragma once

#include <unistd.h>

#include <utility>

namespace engine {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
    int release() { return std::exchange(fd, -1); }
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

} // namespace engine
