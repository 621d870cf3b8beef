// SPDX-License-Identifier: MIT
// Where the engine's log and error lines go, and how names from a peer are shown.
#pragma once

#include "engine/internal.h"

#include "engine/engine.h"

#include <cstdio>
#include <string>

namespace engine {

struct TransferState;

// The transfer's log and error streams: standard output and standard error unless its
// request gives others.
FILE* log_out(const TransferState& t);
FILE* log_err(const TransferState& t);
// Whatever the log holds back goes out now, so an error line that follows keeps its place.
void flush_log(const TransferState& t);

// A line of the transfer log on standard output, printf-style (the text ends in "\n").
void log_line(TransferState& t, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints a whole line to stream, unless the transfer holds it back for later (an end that
// works ahead of its log keeps the lines in the order of their items).
void emit_line(TransferState& t, FILE* stream, const std::string& text);
// Prints a line now, also one that was held back. An error line counts for the transfer when
// it is printed: one held back for an item that is never reached is no error of the transfer.
void print_line(TransferState& t, FILE* stream, const std::string& text);
// Prints a line that no transfer counts: on t's log or error stream, in the log's order.
void write_line(const TransferState& t, FILE* stream, const std::string& text);

// A name as it may be shown, so a peer's name cannot drive the terminal: control bytes
// (C0, DEL, and C1 both as raw bytes and as UTF-8) become '?'. For the log, bytes that are no UTF-8
// pass as they are; for the status text, which must be UTF-8, they become U+FFFD.
enum class NameUse { Log, Status };
std::string printable_name(const char* name, NameUse use = NameUse::Log);

} // namespace engine
