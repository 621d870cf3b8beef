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

// The progress clock jumps two seconds at every reading, so every block fills a whole
// measuring window and a rate limit pauses right after the first block of a file.
void jump_clock(Pauses pauses);
int pauses_begun();
void release_pauses();
// The real clock and pause again.
void restore();

// A text given to the engine's status sink, as the engine gives its own.
void engine_status(const char* utf8);

} // namespace seams
