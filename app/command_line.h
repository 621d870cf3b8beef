// SPDX-License-Identifier: MIT
// What the window program does before it has a window: --help, --version, and a plain
// answer where there is no display.
#pragma once

#include <optional>

// --help or --version anywhere among the arguments: prints the answer and gives the exit
// status. Any other argument is left to the toolkit.
std::optional<int> answer_command_line(int argc, char** argv);

// Around the construction of the application object: where the toolkit finds no display and
// would abort, says so in one line and ends the process with status 1 instead.
class DisplayCheck {
  public:
    DisplayCheck();
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;
};
