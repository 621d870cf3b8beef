// SPDX-License-Identifier: MIT
// A transfer over a channel that is already there: what run_transfer (engine.h) does once
// it is connected, for a channel of another kind than the connected socket.
#pragma once

#include "engine/internal.h"

#include "engine/channel.h"
#include "engine/engine.h"

#include <memory>

namespace engine {

TransferResult run_on_channel(Transfer& transfer, const TransferRequest& request,
                              std::unique_ptr<Channel> channel);

} // namespace engine
