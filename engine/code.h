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
    enum Kind { None, NoCode, WrongCode, Invalid, Silent, Gone, Crowded, Guessing, Beaten, Busy };
    Kind kind = None;
    std::string text;
    void set(Kind why);
};

// The exchange on a connected socket, driven by the socket's readiness so that one thread
// can run many side by side: the ends' nonces, their CPace messages and their confirmations,
// each in a header of the kind HDR_CODE. The connecting end is the initiator and confirms
// first; the listening end judges that confirmation before it gives away its own, so a
// guess of the code is spent only by a peer that stays for the verdict.
class CodeExchange {
  public:
    enum class State { Going, Judging, Proven, Refused };

    CodeExchange(plat::socket_t sock, const std::string& code, bool initiator);
    ~CodeExchange();
    CodeExchange(const CodeExchange&) = delete;
    CodeExchange& operator=(const CodeExchange&) = delete;

    // Sends this end's first header where the socket takes it now, and reads nothing: a peer
    // that waits to be spoken to learns at once that a code is wanted.
    void greet();
    // As far as the socket takes and gives without waiting.
    State advance();
    // Judging (the listening end only): compares the peer's confirmation with the code's.
    State judge();
    // Going: what the socket has to become before advance() can move on.
    short wants() const;
    State state() const;
    // The peer's headers read so far (up to three).
    int heard() const;
    // Ends the exchange, unless it is over, with that reason.
    void refuse(Refusal::Kind kind);
    const Refusal& refusal() const;
    // Proven: the channel that carries the transfer (once).
    std::unique_ptr<Channel> take_channel(const plat::Wake* wake);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One exchange on its own, waiting on the socket: on success the channel that carries the
// transfer; else nullptr and the refusal. A stop leaves the transfer; whatever else goes
// wrong is a refusal. timeout_ms bounds the whole.
std::unique_ptr<Channel> code_handshake(TransferState& t, plat::socket_t sock,
                                        const std::string& code, bool initiator, int timeout_ms,
                                        Refusal& refusal);

} // namespace engine
