// SPDX-License-Identifier: MIT
// A listening end that stays for the next transfer, and the peers it turns away meanwhile.
#pragma once

#include "engine/internal.h"

#include "engine/engine.h"
#include "engine/protocol.h"

#include <optional>

namespace engine {

// The request's kept listener, opened by its first transfer; else one of this transfer's own,
// made in `own`. Failures are t's fatal errors.
Listener& listener_for(TransferState& t, const TransferRequest& request,
                       std::optional<Listener>& own);

// While it exists, every peer that comes to the request's kept port is turned away, on a
// thread of its own; without a kept port it does nothing.
class TurnAway {
  public:
    explicit TurnAway(const TransferRequest& request);
    ~TurnAway();
    TurnAway(const TurnAway&) = delete;
    TurnAway& operator=(const TurnAway&) = delete;

  private:
    KeptPort::Impl* port_ = nullptr;
};

} // namespace engine
