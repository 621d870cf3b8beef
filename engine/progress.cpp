// SPDX-License-Identifier: MIT
#include "engine/progress.h"

#include "engine/log.h"
#include "engine/overall.h"
#include "engine/platform/platform.h"
#include "engine/transfer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace engine {

namespace {

constexpr int RING = 8;
constexpr int MAX_BAR = static_cast<int>(sizeof(TransferProgress::bar)) - 1;
// A window closes at the first block more than this long after it opened.
constexpr int32_t WINDOW_MS = 1000;
// The bar's width: fixed where no console answers or the console is narrow, else what the
// rest of the progress line leaves of the console's width.
constexpr int BAR_WITHOUT_CONSOLE = 33;
constexpr int BAR_ON_NARROW_CONSOLE = 4;
constexpr int NARROW_CONSOLE = 51;
constexpr int LINE_BESIDE_BAR = 47;

// The per-file lines are appended to one buffer that keeps its room from line to line: a
// chain of temporaries, and printf's parsing and floating point, cost more than the rest of a
// small file's display.
void append_count(std::string& to, int64_t count) {
    // 19 digits, 6 separators, a sign.
    char result[32];
    uint64_t magnitude =
        count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    char* const end = result + sizeof result;
    char* at = end;
    for (int place = 0; place == 0 || magnitude > 0; ++place) {
        if (place > 0 && place % 3 == 0)
            *--at = ',';
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    if (count < 0)
        *--at = '-';
    to.append(at, static_cast<std::size_t>(end - at));
}

// A whole number in decimal, at least `width` wide, padded on the left with spaces.
void append_number(std::string& to, uint64_t n, std::size_t width = 0) {
    char digits[24];
    char* const end = digits + sizeof digits;
    char* at = end;
    do {
        *--at = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    const std::size_t length = static_cast<std::size_t>(end - at);
    if (length < width)
        to.append(width - length, ' ');
    to.append(at, length);
}

void append_rate(std::string& to, float rate) {
    constexpr float K = 1024.0f, M = K * K, G = M * K;
    // Above this the "%4.1f" text would be cut into a misleading number.
    constexpr float MAX_SHOWN_G = 9999.9f;
    if (std::isnan(rate) || rate < 0)
        rate = 0;
    if (rate / G > MAX_SHOWN_G) {
        to += ">9999.9 G/s";
        return;
    }
    const char* unit = "B/s";
    float shown = rate;
    if (rate > G) {
        shown = rate / G;
        unit = "G/s";
    } else if (rate > M) {
        shown = rate / M;
        unit = "M/s";
    } else if (rate > K) {
        shown = rate / K;
        unit = "K/s";
    }
    // "%4.1f" without printf: a float times ten is exact in a double, and rounding it to the
    // nearest, ties to even, is the rounding that printf does.
    const double tenths = std::nearbyint(static_cast<double>(shown) * 10.0);
    const auto whole = static_cast<uint64_t>(tenths);
    // "-0.0" is four characters already, as is any whole part of two digits.
    const bool negative = std::signbit(shown);
    if (negative) {
        to += '-';
        append_number(to, whole / 10);
    } else {
        append_number(to, whole / 10, 2);
    }
    to += '.';
    to += static_cast<char>('0' + whole % 10);
    to += ' ';
    to += unit;
}

void append_duration(std::string& to, int32_t seconds) {
    // A negative time left only comes from counts a peer made up; it reads as none.
    if (seconds < 0)
        seconds = 0;
    int32_t h = (seconds / 60) / 60;
    int32_t m = (seconds / 60) % 60;
    int32_t s = seconds % 60;
    if (h > 99) {
        to += ">4 Days";
        return;
    }
    // Each part is below 100 here.
    auto two = [&to](int32_t n) {
        to += static_cast<char>('0' + n / 10);
        to += static_cast<char>('0' + n % 10);
    };
    if (h > 0) {
        append_number(to, static_cast<uint64_t>(h));
        to += ':';
        two(m);
    } else {
        append_number(to, static_cast<uint64_t>(m));
    }
    to += ':';
    two(s);
}

void read_clock(const TransferState& t, TimeValue* tv) {
    (t.clock ? t.clock : now_time)(tv);
}

void write_line(const TransferState& t, const std::string& line) {
    fwrite(line.data(), 1, line.size(), log_out(t));
}

// On a terminal every redraw shows at once; into a file or a pipe, the log goes out at most
// about once a second (and before any error line, and at the end), not once per file.
void flush_redraw(TransferState& t, FILE* out) {
    // Process-wide: whether the process's standard output is a terminal, fixed at its start.
    static const bool terminal = plat::is_terminal(1);
    if (!terminal) {
        const int64_t now = plat::monotonic_ns();
        if (now - t.redraw_flushed_ns < 1000000000)
            return;
        t.redraw_flushed_ns = now;
    }
    fflush(out);
}

// Float-to-integer conversions of out-of-range or NaN values are undefined; every
// figure derived from a peer's counts goes through here.
int64_t clamp_to(double value, int64_t low, int64_t high) {
    if (!(value >= static_cast<double>(low)))
        return low;
    if (value >= static_cast<double>(high))
        return high;
    return static_cast<int64_t>(value);
}

// Counts a peer made up can sit at the ends of the range; saturate rather than overflow.
int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t result;
    if (__builtin_sub_overflow(a, b, &result))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return result;
}

// Fraction of the file done; a file with nothing to move counts as complete.
double done_fraction(const TransferProgress& p) {
    if (p.total_size <= 0)
        return 1.0;
    return static_cast<double>(p.done_bytes) / static_cast<double>(p.total_size);
}

} // namespace

void now_time(TimeValue* tv) {
    const uint64_t us = static_cast<uint64_t>(plat::wall_clock_us());
    tv->sec = static_cast<int32_t>(static_cast<uint32_t>(us / 1000000u));
    tv->usec = static_cast<int32_t>(us % 1000000u);
}

int32_t elapsed_ms(const TimeValue& a, const TimeValue& b) {
    // Wrapping 32-bit arithmetic, done unsigned so the wrap is defined.
    uint32_t ms = static_cast<uint32_t>((b.usec - a.usec) / 1000) +
                  (static_cast<uint32_t>(b.sec) - static_cast<uint32_t>(a.sec)) * 1000u;
    return static_cast<int32_t>(ms);
}

void progress_start(TransferState& t, const char* name, int64_t total, int64_t offset) {
    TransferProgress& p = t.progress;
    for (int i = 0; i < RING; ++i) {
        p.window_bytes[i] = 0;
        p.window_ms[i] = 1;
    }
    p.ring_index = 0;
    p.total_size = total;
    p.resume_offset = offset;
    p.done_bytes = offset;
    p.file_name = name;
    std::string& line = t.progress_line;
    line.assign("*** Transferring '");
    line += printable_name(name);
    line += "' (";
    append_count(line, total);
    line += " bytes)\n";
    write_line(t, line);
    ++t.files_moved;
    t.file_moving = true;
    if (offset > 0)
        overall_add_bytes(t, offset);
    read_clock(t, &p.start_time);
    p.window_start = p.start_time;
}

namespace {

int64_t to_us(const TimeValue& tv) {
    return int64_t(static_cast<uint32_t>(tv.sec)) * 1000000 + tv.usec;
}

// The current window ends at `now`; its display follows.
void close_window(TransferState& t, const TimeValue& now) {
    TransferProgress& p = t.progress;
    p.window_ms[p.ring_index] = elapsed_ms(p.window_start, now);
    p.ring_index = (p.ring_index + 1) % RING;
    p.window_start = now;
    progress_show(t);
    p.window_bytes[p.ring_index] = 0;
}

// Every block is paced against the limit as it is accounted: the transfer may be ahead of
// the limit by one block at most, earned back by idle time (answers, small files), so no
// second carries much more than the limit and no file waits for a burst of another.
void pace(TransferState& t, uint32_t count, const TimeValue& accounted) {
    TransferProgress& p = t.progress;
    if (!(p.rate_limit > 0))
        return;
    constexpr int64_t LONGEST = int64_t(1) << 50; // about 35 years: any figure from a tiny limit
    const double us_per_byte = 1e6 / static_cast<double>(p.rate_limit);
    const int64_t block_us = clamp_to(count * us_per_byte, 0, LONGEST);
    // What idle time earns is a tenth of a second at most: a longer allowance would let the
    // next file start with a burst.
    const double credit_bytes = std::max(1.0, static_cast<double>(p.rate_limit) / 10);
    const int64_t credit_us = clamp_to(credit_bytes * us_per_byte, 0, LONGEST);
    int64_t now = to_us(accounted);
    int64_t& due = t.pace_due_us;
    if (due < now - credit_us)
        due = now - credit_us;
    // A wall clock set back owes no more than this block's own time.
    due = std::min(due + block_us, now + block_us);
    while (due > now) {
        // Split so that a window closing during the pause is shown on time: the display keeps
        // its rhythm however low the limit.
        int64_t wait = due - now;
        int64_t to_close = to_us(p.window_start) + (WINDOW_MS + 1) * 1000 - now;
        if (to_close > 0 && to_close < wait)
            wait = to_close;
        if (t.sleep)
            t.sleep(t, wait);
        else
            t.pause(wait);
        if (t.stop_requested()) {
            // A complete file is left to its caller, which gives it its times before it stops.
            if (p.done_bytes < p.total_size)
                t.throw_if_stopped();
            return;
        }
        TimeValue tv;
        read_clock(t, &tv);
        if (elapsed_ms(p.window_start, tv) > WINDOW_MS)
            close_window(t, tv);
        // The clock as read, unless it lags what was slept (a clock set back, a test's clock).
        now = std::max(now + wait, to_us(tv));
    }
}

} // namespace

int64_t pace_block(const TransferState& t) {
    const float limit = t.progress.rate_limit;
    if (!(limit > 0))
        return BLOCK_SIZE;
    return clamp_to(static_cast<double>(limit) / 10, 1, BLOCK_SIZE);
}

void progress_add(TransferState& t, uint32_t count) {
    TransferProgress& p = t.progress;
    TimeValue now;
    read_clock(t, &now);
    int32_t elapsed = elapsed_ms(p.window_start, now);
    p.window_bytes[p.ring_index] += count;
    if (__builtin_add_overflow(p.done_bytes, int64_t(count), &p.done_bytes))
        p.done_bytes = INT64_MAX;
    if (elapsed > WINDOW_MS)
        close_window(t, now);
    overall_add_bytes(t, count);
    pace(t, count, now);
}

namespace {

struct Reading {
    double fraction; // of the file done
    float rate;      // bytes per second over the ring
    int32_t eta;     // seconds left
};

Reading measure(const TransferProgress& p) {
    uint64_t bytes = 0;
    int64_t ms = 0;
    for (int i = 0; i < RING; ++i) {
        bytes += p.window_bytes[i];
        ms += p.window_ms[i];
    }
    if (ms <= 0)
        ms = 1;
    const float rate = static_cast<float>(static_cast<double>(bytes) / (ms / 1000.0));

    // An unknown time left (no bytes measured) reads as the longest one.
    int64_t remaining = saturating_sub(p.total_size, p.done_bytes);
    int32_t eta = 0;
    if (remaining > 0)
        eta = static_cast<int32_t>(
            rate > 0 ? clamp_to(remaining / static_cast<double>(rate), 0, INT32_MAX) : INT32_MAX);
    return {done_fraction(p), rate, eta};
}

void draw_bar(TransferProgress& p, float percent, int width) {
    for (int i = 0; i < width; ++i)
        p.bar[i] = ' ';
    int64_t filled = clamp_to(percent * static_cast<float>(width) / 100.0f, 0, width);
    for (int64_t i = 0; i < filled; ++i)
        p.bar[i] = '=';
    if (p.resume_offset > 0) {
        double held = p.total_size > 0
                          ? static_cast<double>(p.resume_offset) / static_cast<double>(p.total_size)
                          : 1.0;
        int64_t kept = clamp_to(static_cast<float>(held * width), 0, width);
        for (int64_t i = 0; i < kept; ++i)
            p.bar[i] = '+';
    }
    p.bar[width] = '\0';
}

// What `append` adds to the line, padded with spaces to `width`: on the left (right-aligned)
// or on the right.
template <class Append>
void append_padded(std::string& to, std::size_t width, bool left, Append append) {
    const std::size_t mark = to.size();
    append();
    const std::size_t length = to.size() - mark;
    if (length >= width)
        return;
    if (left)
        to.insert(mark, width - length, ' ');
    else
        to.append(width - length, ' ');
}

// flush: false where the caller's next line is flushed with this one.
void draw(TransferState& t, const Reading& r, bool flush = true) {
    TransferProgress& p = t.progress;
    if (t.file_bar) {
        const float pf = static_cast<float>(r.fraction * 100.0);
        draw_bar(p, pf, bar_width((t.console_width ? t.console_width : plat::console_width)()));

        const auto percent = static_cast<uint64_t>(clamp_to(pf, 0, 100));
        std::string& line = t.progress_line;
        line.assign(1, '\r');
        append_number(line, percent, 3);
        line += "% [";
        line += p.bar;
        line += "] ";
        append_padded(line, 14, false, [&] { append_count(line, p.done_bytes); });
        line += ' ';
        append_padded(line, 10, true, [&] { append_rate(line, r.rate); });
        line += " ETA ";
        append_padded(line, 8, false, [&] { append_duration(line, r.eta); });
        write_line(t, line);
        if (flush)
            flush_redraw(t, log_out(t));
    }

    if (!t.status)
        return;
    // Cut as the 64-byte buffer that it was made in cut it.
    std::string head = std::to_string(static_cast<int>(clamp_to(r.fraction * 100.0, 0, 100))) +
                       "%  ETA " + format_duration(r.eta) + " (" + format_rate(r.rate) + ")  ";
    if (head.size() > 63)
        head.resize(63);
    set_status(t, head + printable_name(p.file_name, NameUse::Status));
}

} // namespace

void progress_show(TransferState& t) {
    draw(t, measure(t.progress));
}

void progress_finish(TransferState& t) {
    TransferProgress& p = t.progress;
    FILE* out = log_out(t);
    t.file_moving = false;
    overall_file_ended(t, 0);
    if (p.total_size <= 0) {
        fputs("\n", out);
        return;
    }
    TimeValue now;
    read_clock(t, &now);
    int32_t elapsed = elapsed_ms(p.start_time, now);
    // A file done within one clock tick (or a clock set back) still gets a finite average.
    if (elapsed <= 0)
        elapsed = 1;
    const float seconds = static_cast<float>(elapsed) * 0.001f;
    const int64_t moved = saturating_sub(p.total_size, p.resume_offset);
    // Counts that a peer made up can sit at the ends of the range.
    if (moved > 0 && __builtin_add_overflow(t.bytes_moved, moved, &t.bytes_moved))
        t.bytes_moved = INT64_MAX;
    const float average = static_cast<float>(moved) / seconds;

    draw(t, measure(t.progress), false);

    int32_t whole = static_cast<int32_t>(clamp_to(seconds, 0, INT32_MAX));
    // The line break ends the bar's line; without a bar there is none to end.
    std::string& line = t.progress_line;
    line.assign(t.file_bar ? "\nCompleted " : "Completed ");
    append_count(line, moved);
    line += " bytes in ";
    append_duration(line, whole);
    line += " (Average Rate: ";
    append_rate(line, average);
    line += ")\n\n";
    write_line(t, line);
    flush_redraw(t, out);
}

void progress_abandon(TransferState& t) {
    FILE* out = log_out(t);
    overall_file_ended(t, 0);
    // The bar's line is ended, as the Completed line would have ended it.
    if (t.file_bar && t.progress.total_size > 0)
        fputs("\n", out);
    flush_redraw(t, out);
}

std::string format_count(int64_t count) {
    std::string text;
    append_count(text, count);
    return text;
}

std::string format_rate(float rate) {
    std::string text;
    append_rate(text, rate);
    return text;
}

std::string format_duration(int32_t seconds) {
    std::string text;
    append_duration(text, seconds);
    return text;
}

void set_status(TransferState& t, const std::string& text) {
    if (t.status)
        t.status(text);
}

int bar_width(int columns) {
    if (columns < 0)
        return BAR_WITHOUT_CONSOLE;
    if (columns < NARROW_CONSOLE)
        return BAR_ON_NARROW_CONSOLE;
    return columns - LINE_BESIDE_BAR < MAX_BAR ? columns - LINE_BESIDE_BAR : MAX_BAR;
}

} // namespace engine
