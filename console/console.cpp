// SPDX-License-Identifier: MIT
#include "console/console.h"

#include "engine/platform/platform.h"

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
    plat::Wake wake;         // a stop ends any wait for a reader
    bool same_place = false; // 1 and 2 lead to the same file, pipe or terminal
    bool direct[3] = {};     // a regular file: a write never waits for a reader

    bool terminal = false; // 1 is a terminal: the footer is drawn in place

    std::mutex mutex; // guards everything below, and the order of the bytes on 1 and 2
    bool line_open = false;
    std::string footer;
    bool footer_drawn = false;
    std::size_t footer_width = 0; // in characters, as drawn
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

// Characters, not bytes: what a terminal's columns hold.
std::size_t width_of(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The footer as it fits the terminal, one column short of its edge, so that the cursor never
// wraps onto a line of its own.
std::string fitted_footer(const State& s) {
    const int columns = plat::console_width();
    if (columns <= 1)
        return s.footer;
    const std::size_t room = static_cast<std::size_t>(columns - 1);
    std::size_t width = 0;
    for (std::size_t i = 0; i < s.footer.size(); ++i) {
        if ((static_cast<unsigned char>(s.footer[i]) & 0xC0) != 0x80 && width++ == room)
            return s.footer.substr(0, i);
    }
    return s.footer;
}

void write_text(State& s, int fd, const std::string& text) {
    write_fd(s, fd, text.data(), text.size());
}

void erase_footer(State& s) {
    if (!s.footer_drawn)
        return;
    write_text(s, 1, "\r" + std::string(s.footer_width, ' ') + "\r");
    s.footer_drawn = false;
}

// Over the last one in place: what is shorter than it is padded out with blanks.
void draw_footer(State& s) {
    if (!s.terminal || s.line_open)
        return;
    if (s.footer.empty()) {
        erase_footer(s);
        return;
    }
    std::string line = fitted_footer(s);
    const std::size_t width = width_of(line);
    if (s.footer_drawn && s.footer_width > width)
        line += std::string(s.footer_width - width, ' ');
    write_text(s, 1, "\r" + line);
    s.footer_drawn = true;
    s.footer_width = width;
}

void write_out(const char* data, std::size_t size) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    erase_footer(s);
    write_fd(s, 1, data, size);
    if (size > 0)
        s.line_open = data[size - 1] != '\n';
    draw_footer(s);
}

void write_err(const char* data, std::size_t size) {
    State& s = state();
    // What the engine printed before this must be out first, to know whether a line is open.
    plat::flush_stream(s.out);
    std::lock_guard<std::mutex> lock(s.mutex);
    const bool over_footer = s.footer_drawn && s.same_place;
    if (over_footer)
        erase_footer(s);
    if (s.line_open && size > 0) {
        // A text that begins with its own line break ends the line where both go to one place.
        if (!(s.same_place && data[0] == '\n'))
            write_fd(s, 1, "\n", 1);
        s.line_open = false;
    }
    write_fd(s, 2, data, size);
    if (over_footer && size > 0 && data[size - 1] == '\n')
        draw_footer(s);
}

State& state() {
    static State* s = [] {
        auto* made = new State; // lives until the process ends: stdio flushes at exit
        made->same_place = plat::same_place(1, 2);
        made->direct[1] = plat::is_regular(1);
        made->direct[2] = plat::is_regular(2);
        made->terminal = plat::is_terminal(1);
        made->out = plat::stream_over(write_out);
        made->err = plat::stream_over(write_err);
        // A terminal sees each line as it comes; a file or a pipe takes the log in large
        // writes (a line or two per file of a transfer).
        if (made->terminal)
            setvbuf(made->out, nullptr, _IOLBF, BUFSIZ);
        else
            setvbuf(made->out, nullptr, _IOFBF, 1 << 16);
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
    if (s.line_open) {
        write_fd(s, 1, "\n", 1);
        s.line_open = false;
    }
    if (s.footer.empty())
        return;
    if (!s.footer_drawn)
        write_text(s, 1, s.terminal ? fitted_footer(s) : s.footer);
    write_fd(s, 1, "\n", 1);
    s.footer.clear();
    s.footer_drawn = false;
}

void show_footer(const std::string& line) {
    State& s = state();
    // On a terminal what the log holds goes above it; elsewhere the log keeps its own pace
    // of writes, as the footer waits for the end.
    if (s.terminal)
        fflush(s.out);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.footer = line;
    draw_footer(s);
}

} // namespace console
