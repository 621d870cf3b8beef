// SPDX-License-Identifier: MIT
// Standard output and error as the front ends give them to the engine's log: a progress line
// that something interrupts is ended before the next text, and a stop ends any wait for a
// reader that does not read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace console {

// Streams over descriptors 1 and 2, made once for the process; later calls give the same.
FILE* out();
FILE* err();

// Any thread, also while a write waits. From now on no write waits: what the reader does not take
// at once is dropped, so a stopped transfer never hangs on a full pipe.
void interrupt();
// Writes wait for the reader again; forgets the last fatal error and the tally. Before each
// transfer.
void resume();

// Ends the progress line with a line break if one is still open on standard output.
void end_line();

// The text of the last "FATAL ERROR: " line since resume(), without the prefix and the line
// end; empty when there was none.
std::string last_fatal();

// What the log told since resume(): the files whose data began to move, the files skipped as
// complete, and the bytes of the files that completed.
struct Tally {
    int64_t files = 0;
    int64_t skipped = 0;
    int64_t bytes = 0;
};
Tally tally();

} // namespace console
