// SPDX-License-Identifier: MIT
#include "engine/errors.h"

#include "engine/channel.h"
#include "engine/log.h"
#include "engine/platform/platform.h"
#include "engine/transfer.h"

#include <cstdarg>
#include <cstdio>

namespace engine {

namespace {

constexpr int MESSAGE_BUFFER = 128;

// The system's text for the last failure, or the engine's own for a code of its own.
std::string error_text_now() {
    if (plat::error() == PEER_END_MISSING)
        return "The peer's end of the transfer did not arrive";
    if (plat::error() == FILE_SHORTER)
        return "File became shorter while being sent";
    return plat::error_text();
}

// The message and the error text, "<message>: <error text>", cut as the message buffer cuts.
std::string error_line(const char* error_text, const char* format, va_list args) {
    char message[MESSAGE_BUFFER];
    vsnprintf(message, sizeof message, format, args);
    return std::string(message) + ": " + error_text;
}

void report(TransferState& t, const char* error_text, const char* format, va_list args) {
    t.last_error_text = error_text;
    ++t.reported;
    // One write, so a line from another thread cannot land inside it.
    emit_line(t, log_err(t), "ERROR: " + error_line(error_text, format, args) + "\n");
}

void settle(TransferState& t) {
    if (!t.settle)
        return;
    std::function<void()> settle = std::move(t.settle);
    t.settle = nullptr;
    settle();
}

[[noreturn]] void fatal(const TransferState& t, std::string line) {
    // Never held back: what was held belongs to items that the transfer does not reach.
    FILE* err = log_err(t);
    flush_log(t);
    fprintf(err, "\nFATAL ERROR: %s\n", line.c_str());
    fflush(err);
    throw TransferAborted(false, std::move(line));
}

} // namespace

void report_error(const char* format, ...) {
    const std::string error_text = error_text_now();
    va_list args;
    va_start(args, format);
    std::string line = "ERROR: " + error_line(error_text.c_str(), format, args) + "\n";
    va_end(args);
    // A front end's line, outside any transfer: on the process's own streams.
    fflush(stdout);
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

void report_error(TransferState& t, const char* format, ...) {
    const std::string error_text = error_text_now();
    va_list args;
    va_start(args, format);
    report(t, error_text.c_str(), format, args);
    va_end(args);
}

void report_error_text(TransferState& t, const char* error_text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(t, error_text, format, args);
    va_end(args);
}

void fatal_error(TransferState& t, const char* format, ...) {
    const std::string error_text = error_text_now();
    t.throw_if_stopped();
    settle(t);
    va_list args;
    va_start(args, format);
    std::string line = error_line(error_text.c_str(), format, args);
    va_end(args);
    fatal(t, std::move(line));
}

void fatal_error_text(TransferState& t, const char* error_text, const char* format, ...) {
    t.throw_if_stopped();
    settle(t);
    va_list args;
    va_start(args, format);
    std::string line = error_line(error_text, format, args);
    va_end(args);
    fatal(t, std::move(line));
}

} // namespace engine
