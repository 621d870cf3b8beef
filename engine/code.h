// SPDX-License-Identifier: MIT
// The code that two ends share: how it is compared, and the exchange that proves it and
// gives their connection its keys before anything of the transfer moves.
#pragma once

#include "engine/internal.h"

#include "engine/channel.h"
#include "engine/wire.h"

#include <memory>
#include <string>

namespace engine {

struct TransferState;

// Why an exchange found no peer that knows the code; the text says it for a log line.
struct Refusal {
    // Busy: a listening end that stays for the next transfer is in one (HDR_BUSY).
    enum Kind { None, NoCode, WrongCode, Invalid, Silent, Gone, Busy } kind = None;
    std::string text;
};

// The exchange on a connected socket: the ends' nonces, their CPace messages and their
// confirmations, each in a header of the kind HDR_CODE. On success the channel that carries
// the transfer; else nullptr and the refusal. The initiator is the connecting end. A stop
// leaves the transfer; whatever else goes wrong is a refusal. timeout_ms bounds the whole.
std::unique_ptr<Channel> code_handshake(TransferState& t, plat::socket_t sock,
                                        const std::string& code, bool initiator, int timeout_ms,
                                        Refusal& refusal);

} // namespace engine
