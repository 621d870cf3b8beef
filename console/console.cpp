// SPDX-License-Identifier: MIT
#include "console/console.h"

#include "engine/platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <thread>
#include <windows.h>
#endif

namespace console {

namespace {

struct State {
    FILE* out = nullptr;
    FILE* err = nullptr;
    plat::Wake wake;         // a stop ends any wait for a reader
    bool same_place = false; // 1 and 2 lead to the same file, pipe or terminal
    bool direct[3] = {};     // a regular file: a write never waits for a reader

    std::mutex mutex; // guards everything below, and the order of the bytes on 1 and 2
    bool line_open = false;
};

State& state();
std::atomic<bool> g_interrupted{false};

bool wait_writable(State& s, int fd) {
    for (;;) {
        if (g_interrupted.load())
            return plat::wait_writable(fd, nullptr, true);
        if (plat::wait_writable(fd, &s.wake, false))
            return true;
    }
}

void write_fd(State& s, int fd, const char* data, std::size_t size) {
    while (size > 0) {
        std::size_t chunk = size;
        if (!s.direct[fd]) {
            if (!wait_writable(s, fd))
                return; // stopped, and the reader takes nothing: dropped
            chunk = std::min<std::size_t>(size, plat::stream_room());
        }
        int64_t n = plat::write_stream(fd, data, chunk);
        if (n < 0)
            return; // as with the plain streams, a failed print is not reported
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

#ifdef _WIN32
void drain_out();
#endif

ssize_t write_err(void*, const char* data, size_t size) {
    State& s = state();
    // What the engine printed before this must be out first, to know whether a line is open.
    fflush(s.out);
#ifdef _WIN32
    drain_out();
#endif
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

#ifdef _WIN32
// Windows' C library has no stream over functions of the program's own: each stream is a pipe
// whose reader thread hands what arrives to the same writers.
struct Pipe {
    HANDLE read = INVALID_HANDLE_VALUE;
    std::thread reader;
    std::atomic<bool> busy{false}; // the reader holds bytes that it has not written yet
};
Pipe g_out_pipe, g_err_pipe;

FILE* open_piped(ssize_t (*write)(void*, const char*, size_t), Pipe& pipe) {
    int fds[2];
    if (_pipe(fds, 1 << 16, _O_BINARY) != 0)
        return nullptr;
    pipe.read = reinterpret_cast<HANDLE>(_get_osfhandle(fds[0]));
    Pipe* p = &pipe;
    pipe.reader = std::thread([p, write, fd = fds[0]] {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(p->read, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            p->busy.store(true);
            write(nullptr, buffer, got);
            p->busy.store(false);
        }
        _close(fd);
    });
    return _fdopen(fds[1], "wb");
}

// Until the reader of standard output has written all that reached its pipe.
void drain_out() {
    for (;;) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(g_out_pipe.read, nullptr, 0, nullptr, &waiting, nullptr))
            return;
        if (waiting == 0 && !g_out_pipe.busy.load())
            return;
        Sleep(0);
    }
}

// At exit, what the streams hold still reaches 1 and 2 before the process ends.
void close_piped() {
    State& s = state();
    fflush(s.out);
    fclose(s.err);
    fclose(s.out);
    g_err_pipe.reader.join();
    g_out_pipe.reader.join();
}
#endif

State& state() {
    static State* s = [] {
        auto* made = new State; // lives until the process ends: stdio flushes at exit
        made->same_place = plat::same_place(1, 2);
        made->direct[1] = plat::is_regular(1);
        made->direct[2] = plat::is_regular(2);
#ifdef _WIN32
        made->out = open_piped(write_out, g_out_pipe);
        made->err = open_piped(write_err, g_err_pipe);
        std::atexit(close_piped);
#else
        made->out = fopencookie(nullptr, "w", {nullptr, write_out, nullptr, nullptr});
        made->err = fopencookie(nullptr, "w", {nullptr, write_err, nullptr, nullptr});
#endif
        // The buffering that standard output and error have by default.
        setvbuf(made->out, nullptr, plat::is_terminal(1) ? _IOLBF : _IOFBF, BUFSIZ);
        setvbuf(made->err, nullptr, _IONBF, 0);
        return made;
    }();
    return *s;
}

} // namespace

void prepare_process() {
    plat::prepare_standard_streams();
    // Many small files in flight at once each hold a descriptor; the default soft limit is
    // often far below what the system grants on asking.
    plat::raise_open_files_limit();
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
    s.wake.signal();
}

void resume() {
    State& s = state();
    g_interrupted.store(false);
    s.wake.clear();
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
