// SPDX-License-Identifier: MIT
#include "common/child_process.h"

#include "common/tree.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef FERRIK_TEST_LIMIT
#error "FERRIK_TEST_LIMIT must name the limit_exec program"
#endif

// Starts a test's child with posix_spawn and follows it until it is reaped. The start step
// prepares arguments, environment, streams and signal state, then stores the child's pid. Polling
// with waitpid fills the shared status and marks the child reaped, and the exit code and ending
// signal are read from that status. After reaping, no signal is sent, since the system may reuse
// the pid.
extern char** environ;

namespace testkit {

namespace {

// The result points into the strings, so they must outlive it and stay unchanged. The closing null
// marks the end of the array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* equals = std::strchr(*e, '=');
        // Counting the equals sign keeps longer names apart: for PATH=/bin the length is 5, so a
        // change to PATHS does not replace it.
        const std::size_t name = equals ? std::size_t(equals - *e) + 1 : std::strlen(*e);
        bool replaced = false;
        for (const std::string& c : changes)
            replaced = replaced || c.compare(0, name, *e, name) == 0;
        if (!replaced)
            env.emplace_back(*e);
    }
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
}

} // namespace

void ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
    std::vector<std::string> args;
    // A negative limit becomes a dash; a soft limit of 64 with a hard one of 128 becomes "64:128".
    auto limit = [](int64_t value) { return value >= 0 ? std::to_string(value) : "-"; };
    std::string open_files = limit(options.open_files_limit);
    if (options.open_files_limit >= 0 && options.open_files_hard_limit >= 0)
        open_files += ":" + std::to_string(options.open_files_hard_limit);
    if (options.file_size_limit >= 0 || options.open_files_limit >= 0)
        args = {FERRIK_TEST_LIMIT, limit(options.file_size_limit), open_files};
    args.insert(args.end(), argv.begin(), argv.end());
    // Taken only once args is complete, as a later insertion could move the strings.
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<std::string> env = environment_with(options.environment);
    std::vector<char*> env_pointers = pointers(env);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const char* stream_paths[3] = {"/dev/null", out_path_.c_str(), err_path_.c_str()};
    for (int fd = 0; fd <= 2; ++fd) {
        const auto& closed = options.closed_streams;
        if (std::find(closed.begin(), closed.end(), fd) != closed.end())
            posix_spawn_file_actions_addclose(&files, fd);
        else
            posix_spawn_file_actions_addopen(&files, fd, stream_paths[fd],
                                             fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
    }
    // File actions run in the order added, so relative output paths are opened from the test's
    // directory before the child changes to its own.
    if (!options.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&files, options.working_directory.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec, so these are reset explicitly.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGXFSZ})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_process_group) {
        // Group 0 makes the child's own pid its group id.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    // The error comes back as the return value, which is why strerror gets rc and not errno.
    const int rc = posix_spawn(&pid_, arg_pointers[0], &files, &attr, arg_pointers.data(),
                               env_pointers.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    kill();
}

bool ChildProcess::running() {
    // With WNOHANG, waitpid gives 0 while the child runs. A reaped child must not be waited for
    // again.
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

void ChildProcess::wait_a_little() {
    std::this_thread::sleep_for(2ms);
}

int ChildProcess::exit_code(std::chrono::milliseconds timeout) {
    if (!wait(timeout))
        return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::term_signal() const {
    return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

void ChildProcess::signal(int sig) {
    if (!reaped_)
        ::kill(pid_, sig);
}

void ChildProcess::kill() {
    if (reaped_)
        return;
    ::kill(pid_, SIGKILL);
    // A signal handled by the test can interrupt the wait, so EINTR means try again.
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

bool under_wine() {
    return false;
}

} // namespace testkit
