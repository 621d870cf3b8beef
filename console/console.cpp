// SPDX-License-Identifier: MIT
#include "console/console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace console {

namespace {

struct State {
    FILE* out = nullptr;
    FILE* err = nullptr;
    int wake[2] = {-1, -1};
    bool same_place = false; // 1 and 2 lead to the same file, pipe or terminal
    bool direct[3] = {};     // a regular file: a write never waits for a reader

    std::mutex mutex; // guards everything below, and the order of the bytes on 1 and 2
    bool line_open = false;
};

State& state();
std::atomic<bool> g_interrupted{false};

bool wait_writable(State& s, int fd) {
    for (;;) {
        if (g_interrupted.load()) {
            pollfd p{fd, POLLOUT, 0};
            return ::poll(&p, 1, 0) == 1;
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {s.wake[0], POLLIN, 0}};
        int n = ::poll(p, s.wake[0] >= 0 ? 2 : 1, -1);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0 && p[0].revents != 0)
            return true;
    }
}

// Once poll has seen room, a write of at most PIPE_BUF fits a pipe without waiting.
void write_fd(State& s, int fd, const char* data, std::size_t size) {
    while (size > 0) {
        std::size_t chunk = size;
        if (!s.direct[fd]) {
            if (!wait_writable(s, fd))
                return; // stopped, and the reader takes nothing: dropped
            chunk = std::min<std::size_t>(size, PIPE_BUF);
        }
        ssize_t n = ::write(fd, data, chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return; // as with the plain streams, a failed print is not reported
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

ssize_t write_out(void*, const char* data, size_t size) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    write_fd(s, 1, data, size);
    if (size > 0)
        s.line_open = data[size - 1] != '\n';
    return static_cast<ssize_t>(size);
}

ssize_t write_err(void*, const char* data, size_t size) {
    State& s = state();
    // What the engine printed before this must be out first, to know whether a line is open.
    fflush(s.out);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.line_open && size > 0) {
        // A text that begins with its own line break ends the line where both go to one place.
        if (!(s.same_place && data[0] == '\n'))
            write_fd(s, 1, "\n", 1);
        s.line_open = false;
    }
    write_fd(s, 2, data, size);
    return static_cast<ssize_t>(size);
}

bool same_place(int a, int b) {
    struct stat sa, sb;
    if (::fstat(a, &sa) < 0 || ::fstat(b, &sb) < 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

bool regular_file(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

State& state() {
    static State* s = [] {
        auto* made = new State; // lives until the process ends: stdio flushes at exit
        if (::pipe2(made->wake, O_NONBLOCK | O_CLOEXEC) < 0)
            made->wake[0] = made->wake[1] = -1;
        made->same_place = same_place(1, 2);
        made->direct[1] = regular_file(1);
        made->direct[2] = regular_file(2);
        made->out = fopencookie(nullptr, "w", {nullptr, write_out, nullptr, nullptr});
        made->err = fopencookie(nullptr, "w", {nullptr, write_err, nullptr, nullptr});
        // The buffering that standard output and error have by default.
        setvbuf(made->out, nullptr, ::isatty(1) ? _IOLBF : _IOFBF, BUFSIZ);
        setvbuf(made->err, nullptr, _IONBF, 0);
        return made;
    }();
    return *s;
}

// The most descriptors one process may have, for a hard limit that names none; 0 when unknown.
rlim_t system_descriptor_ceiling() {
    int fd = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    return end == text ? 0 : static_cast<rlim_t>(value);
}

} // namespace

void prepare_process() {
    // Lowest numbers first: open() takes the lowest free one, so each hole is filled in turn.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got < 0)
            break;
        if (got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }

    // A write past a file-size limit then fails with EFBIG, reported for its file, instead of
    // ending the process without a word.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);

    // Many small files in flight at once each hold a descriptor; the default soft limit is
    // often far below what the system grants on asking.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    rlim_t want = limit.rlim_max;
    if (want == RLIM_INFINITY)
        want = system_descriptor_ceiling();
    if (want > limit.rlim_cur) {
        limit.rlim_cur = want;
        ::setrlimit(RLIMIT_NOFILE, &limit); // the old limit stays on failure, which is fine
    }
}

FILE* out() {
    return state().out;
}

FILE* err() {
    return state().err;
}

void interrupt() {
    g_interrupted.store(true);
    State& s = state();
    if (s.wake[1] >= 0) {
        char one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(s.wake[1], &one, 1);
    }
}

void resume() {
    State& s = state();
    g_interrupted.store(false);
    char scratch[64];
    while (s.wake[0] >= 0 && ::read(s.wake[0], scratch, sizeof scratch) > 0) {
    }
}

void end_line() {
    State& s = state();
    fflush(s.out);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.line_open)
        return;
    write_fd(s, 1, "\n", 1);
    s.line_open = false;
}

} // namespace console
