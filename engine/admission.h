// SPDX-License-Identifier: MIT
// A listening end with a code: the wait for the one peer that proves it, while strangers
// knock, each refused aloud.
#pragma once

#include "engine/internal.h"

#include "engine/channel.h"
#include "engine/protocol.h"

#include <memory>
#include <string>

namespace engine {

struct TransferState;

struct Admitted {
    socket_t sock = plat::NO_SOCKET;
    std::unique_ptr<Channel> channel;
    std::string peer; // its address and port as a log shows them; may be empty
};

// Runs the exchanges of codes of up to MOST_EXCHANGES peers at once on the calling thread,
// each with EXCHANGE_MS for the whole, until one proves the code; the others are closed.
// A wrong code costs its address a second before the next from there is judged. A stop
// leaves the transfer.
constexpr std::size_t MOST_EXCHANGES = 32;
constexpr int EXCHANGE_MS = 10000;
Admitted admit_with_code(TransferState& t, Listener& listener, const std::string& code);

} // namespace engine
