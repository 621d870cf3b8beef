// SPDX-License-Identifier: MIT
// The error reporters and the way out of a transfer.
#pragma once

#include "engine/internal.h"

#include "engine/engine.h"
#include "engine/transfer.h"

#include <exception>
#include <string>

namespace engine {

struct TransferState;

// report_error (engine.h) for the transfer t: counted for it, and held back while it works
// ahead of its log.
void report_error(TransferState& t, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with an error text of the caller's instead of the current error's.
void report_error_text(TransferState& t, const char* error_text, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "\nFATAL ERROR: <message>: <plat::error_text()>", then leaves the transfer by throwing
// TransferAborted. Silent when the transfer was stopped: the stop is the cause then.
[[noreturn]] void fatal_error(TransferState& t, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void fatal_error_text(TransferState& t, const char* error_text, const char* format,
                                   ...) __attribute__((format(printf, 3, 4)));

} // namespace engine
