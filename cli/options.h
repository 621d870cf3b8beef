// SPDX-License-Identifier: MIT
// ferrik-cli's command line.
#pragma once

#include "engine/engine.h"

#include <string>
#include <variant>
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
    // The code is to be read from the terminal before the transfer starts.
    bool ask_code = false;
    // One line for the whole transfer in place of each file's bar (request.file_bar is off).
    bool total = false;
    // `peers`: list the listening ends that announce themselves, and run no transfer.
    bool list_peers = false;
    bool porcelain = false;  // tab-separated, for scripts
    bool port_given = false; // by --port or after the host
    // Server: transfer after transfer on the same port until stopped.
    bool keep = false;
};

// What ferrik-cli prints instead of running a transfer, and the status it then ends with.
struct Answer {
    enum class Stream { Out, Err };
    Stream stream;
    std::string text;
    int status;
};

using Parsed = std::variant<Options, Answer>;

// The words after the program's name. Answers --help and --version, and refuses a bad command
// line with one line for standard error; otherwise gives the transfer to run. A folder given
// is looked at on disk here, so that a wrong one is refused before any connection.
Parsed parse(const std::vector<std::string>& args);

// Why a code cannot be used, for a line after "ferrik-cli: "; empty when it can.
std::string code_problem(const std::string& code);

} // namespace cli
