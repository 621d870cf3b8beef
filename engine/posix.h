// SPDX-License-Identifier: MIT
// The few platform pieces that several engine files share.
#pragma once

#include "engine/internal.h"

#include "engine/platform/platform.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <utility>

namespace engine {

using Fd = plat::Fd;

// A call's result that only says "nothing now" on a non-blocking descriptor.
inline bool would_block(long result) {
    return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

inline void set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

using plat::monotonic_ns;

} // namespace engine
