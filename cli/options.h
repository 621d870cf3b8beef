// SPDX-License-Identifier: MIT
// ferrik-cli's command line.
#pragma once

#include "engine/engine.h"

#include <string>
#include <vector>

namespace cli {

constexpr int EXIT_TRANSFER_OK = 0;
constexpr int EXIT_ITEM_ERRORS = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FATAL = 3;
// The shell's own figure for a process ended by the signal: 128 plus its number.
constexpr int EXIT_SIGINT = 130;
constexpr int EXIT_SIGTERM = 143;

extern const char USAGE[];

struct Options {
    engine::TransferRequest request;
    std::vector<std::string> items;
};

// Answers --help and --version and refuses a bad command line with one line on standard
// error, ending the process in each case; otherwise gives the transfer to run.
Options parse(int argc, char** argv);

} // namespace cli
