// SPDX-License-Identifier: MIT
// The engine's clock and pause seams, for tests that must catch a transfer in the middle of
// a file. Free of engine headers, so that files which see the window class can use it.
#pragma once

namespace seams {

enum class Pauses {
    real,    // the engine's own rate-limit pause
    held,    // every pause lasts until release_pauses() or a stop
    endless, // the engine's own pause, ten minutes long: only a stop ends it in a test's time
};

// The progress clock jumps 0.6 s at every reading, so a measuring window closes every second
// reading and a limit of about a byte a second (0.001 K/s, a byte taking about a second)
// pauses within the first few bytes of a file.
void jump_clock(Pauses pauses);
int pauses_begun();
void release_pauses();
// The real clock and pause again.
void restore();

// A text given to the engine's status sink, as the engine gives its own.
void engine_status(const char* utf8);

} // namespace seams
