// SPDX-License-Identifier: MIT
// A program run by a test as a separate process, its output and errors in files.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
// What a test asks of a child on Windows: SIGKILL ends it, SIGINT is a Ctrl-C on the console
// that the test's children share, which reaches each of them that is not in its own process
// group (Windows starts a new group with Ctrl-C ignored).
#ifndef SIGKILL
#define SIGKILL 9
#endif
#endif

namespace testkit {

using namespace std::chrono_literals;

struct ChildOptions {
    std::string out_path, err_path;       // standard output and error; /dev/null when empty
    std::string working_directory;        // the test's own when empty
    std::vector<std::string> environment; // NAME=value, replacing the test's value of NAME
    // When >= 0, RLIMIT_FSIZE as `ulimit -f` sets it: SIGXFSZ is at its default, which ends
    // the child unless it ignores the signal itself.
    int64_t file_size_limit = -1;
    int64_t open_files_limit = -1; // when >= 0, the child's RLIMIT_NOFILE, soft and hard
    // A child that a test stops with SIGSTOP: in the test's group, the kernel would end it
    // with SIGHUP as soon as that group is orphaned (a test run from a background job).
    // On Windows: a child that a Ctrl-C for the others does not reach.
    bool own_process_group = false;
    // When >= 0, with open_files_limit: the hard limit, above the soft one.
    int64_t open_files_hard_limit = -1;
    // Standard streams (0, 1, 2) that the child starts with closed, as after `>&-`.
    std::vector<int> closed_streams = {};
};

// Started with posix_spawn, never fork: the test processes have threads (Qt's among them),
// and a fork in a threaded Qt process is what the race detector cannot follow. The child
// starts with no signal blocked and the usual ones at their defaults, whatever the test
// runner set, so its reactions to them are its own. A child still running when the object
// goes is killed, so no test leaves one behind.
class ChildProcess {
  public:
    // argv[0] is the program's path.
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // True when the child ended within the time.
    bool wait(std::chrono::milliseconds timeout);
    // Waits (bounded) and gives the exit status; -1 when a signal ended it or it hung.
    int exit_code(std::chrono::milliseconds timeout = 60s);
    int term_signal() const; // once it ended: the signal that ended it, or 0
    void signal(int sig);    // nothing once it ended
    void kill();             // SIGKILL, and waits for the end
    std::string out() const;
    std::string err() const;

  private:
    // What each system does of the constructor's work, and of a wait.
    void start(const std::vector<std::string>& argv, const ChildOptions& options);
    void wait_a_little();

    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string out_path_, err_path_;
#ifdef _WIN32
    void* process_ = nullptr;
    bool killed_ = false;
#endif
};

// Whether the tests run as Windows programs under wine, which differs from Windows in a few
// places that a test then names.
bool under_wine();

} // namespace testkit
