// SPDX-License-Identifier: MIT
// What a child process is on every system; its start, its end and signals are each system's.
#include "common/child_process.h"

#include "common/tree.h"

#include <stdexcept>

namespace testkit {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
    : out_path_(options.out_path.empty() ? "/dev/null" : options.out_path),
      err_path_(options.err_path.empty() ? "/dev/null" : options.err_path) {
    if (argv.empty())
        throw std::invalid_argument("no program to start");
    start(argv, options);
}

bool ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        wait_a_little();
    }
    return true;
}

std::string ChildProcess::out() const {
    return read_file(out_path_);
}

std::string ChildProcess::err() const {
    return read_file(err_path_);
}

} // namespace testkit
