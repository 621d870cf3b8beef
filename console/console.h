// SPDX-License-Identifier: MIT
// Standard output and error as the front ends give them to the engine's log: a progress line
// that something interrupts is ended before the next text, and a stop ends any wait for a
// reader that does not read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace console {

// First thing in main, before anything opens a descriptor. Puts /dev/null in place of a
// closed standard stream, so that no pipe or socket of the program's own is taken for one;
// makes a write past a file-size limit fail with EFBIG instead of ending the process; and
// raises the soft limit on open descriptors to the hard one. Never fails.
void prepare_process();

// Streams over descriptors 1 and 2, made once for the process; later calls give the same.
FILE* out();
FILE* err();

// Any thread, also while a write waits. From now on no write waits: what the reader does not take
// at once is dropped, so a stopped transfer never hangs on a full pipe.
void interrupt();
// Writes wait for the reader again. Before each transfer.
void resume();

// Ends the progress line with a line break if one is still open on standard output, and
// leaves the footer's last text as the output's last line.
void end_line();

// Any thread. A line kept below the log on standard output: on a terminal it is drawn in
// place, taken away before any other text and drawn again below it, cut to the terminal's
// width; elsewhere only its last text is written, by end_line. Empty: none.
void show_footer(const std::string& line);

} // namespace console
