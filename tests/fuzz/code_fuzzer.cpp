// SPDX-License-Identifier: MIT
// The bytes are everything a stranger says to a listening end with a code during the
// exchange of codes. Beyond memory errors: the exchange never lets the stranger in (it cannot
// know the listening end's nonce and code), always says why, and ends once the bytes end.
#include "engine/code.h"
#include "engine/cpace.h"
#include "engine/transfer.h"
#include "tests/fuzz/check.h"

#include <sodium.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace engine;
using fuzz::check;
using fuzz::must;

const char* const fuzz::subject = "code exchange";

namespace {

// Far more than three headers: what follows them is never read.
constexpr std::size_t MOST = 16384;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool ready = sodium_init() >= 0;
    must(ready, "sodium_init");
    if (size > MOST)
        size = MOST;

    // The parser of a CPace message on its own, with the bytes as one.
    cpace::Bytes msg(data, data + size);
    std::array<unsigned char, cpace::POINT_SIZE> y;
    cpace::Bytes ad;
    if (cpace::parse_message(msg, y, ad))
        check(1 + cpace::POINT_SIZE + ad.size() < size + 1, "parsed more than was there");

    int pair[2];
    must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    int buffer = 1 << 20;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::send(pair[1], data + done, size - done, MSG_NOSIGNAL);
        must(n > 0, "send the input");
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);

    Transfer transfer;
    Refusal refusal;
    std::unique_ptr<Channel> channel =
        code_handshake(transfer.state(), pair[0], "7KQM-2XWD-9TPA", false, 5000, refusal);
    check(!channel, "a stranger got in");
    check(refusal.kind != Refusal::None && !refusal.text.empty(), "a refusal without its reason");
    check(refusal.kind != Refusal::Silent, "waited for bytes after their end");
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
