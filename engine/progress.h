// SPDX-License-Identifier: MIT
// Progress of the current file, its rate, the rate limit and the status text.
#pragma once

#include "engine/internal.h"

#include "engine/engine.h"
#include "engine/transfer.h"

#include <cstdint>
#include <string>

namespace engine {

struct TransferState;

void now_time(TimeValue* tv);
// Elapsed milliseconds from a to b, in the 32-bit arithmetic the display relies on.
int32_t elapsed_ms(const TimeValue& a, const TimeValue& b);

// The display of a file of t (t.progress), from its start to its "Completed" line.
void progress_start(TransferState& t, const char* name, int64_t total, int64_t offset);
// Accounts for a block; under a rate limit, pauses until the transfer is back within it.
// May leave the transfer (TransferAborted) when it is stopped during that pause, unless the
// block completed the file.
void progress_add(TransferState& t, uint32_t count);
void progress_finish(TransferState& t);
// The end of a file that failed: no "Completed" line for bytes that did not arrive.
void progress_abandon(TransferState& t);
// The most that moves at once: under a rate limit about a tenth of a second's worth (at
// least a byte), so that no burst goes out before its pause; else a block.
int64_t pace_block(const TransferState& t);
// Redraws the console line and the status text.
void progress_show(TransferState& t);

std::string format_count(int64_t count);
std::string format_rate(float rate);
std::string format_duration(int32_t seconds);

// Tells the transfer's status sink, if it has one.
void set_status(TransferState& t, const std::string& text);

// Bar width for a console of the given columns (-1: no console).
int bar_width(int columns);

} // namespace engine
