// SPDX-License-Identifier: MIT
// The whole transfer's progress: what the sending end will send, counted alongside the
// transfer, and what has moved at either end.
#pragma once

#include "engine/internal.h"

#include "engine/counter.h"

#include "engine/platform/platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace engine {

struct TransferState;

// A file ended at this end (moved, skipped or failed); `bytes` of it not counted yet.
void overall_file_ended(TransferState& t, int64_t bytes);
void overall_add_bytes(TransferState& t, int64_t bytes);
// A file that comes again from its start no longer counts as done.
void overall_file_again(TransferState& t, int64_t bytes);
// The totals as the peer told them (complete), or its count so far.
void overall_peer_totals(TransferState& t, int64_t files, int64_t bytes, bool complete);
// Tells the front end, at most a few times a second unless `now`.
void overall_notify(TransferState& t, bool now);

} // namespace engine
