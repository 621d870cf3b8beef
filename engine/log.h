// SPDX-License-Identifier: MIT
// Where the engine's log and error lines go, and how names from a peer are printed.
#pragma once

#include <cstdio>
#include <string>

namespace engine {

// Standard output and standard error unless a test redirects them.
FILE* log_out();
FILE* log_err();
void set_log_streams(FILE* out, FILE* err);

// A name as it may be printed: bytes below 0x20 and 0x7F become '?', so a peer's name
// cannot drive the terminal.
std::string printable_name(const char* name);

} // namespace engine
