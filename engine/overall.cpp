// SPDX-License-Identifier: MIT
#include "engine/overall.h"

#include "engine/transfer.h"

#include <climits>

namespace engine {

namespace {

constexpr int64_t NOTIFY_NS = 250000000;
constexpr int64_t RATE_NS = 500000000;

} // namespace

namespace {

// Counts that a peer made up can sit at the ends of the range.
void add(int64_t& to, int64_t n) {
    // On overflow the builtin has already stored the wrapped sum, so it is replaced by the limit
    // on the side that n's sign gives.
    if (__builtin_add_overflow(to, n, &to))
        to = n > 0 ? INT64_MAX : INT64_MIN;
}

} // namespace

void overall_file_ended(TransferState& t, int64_t bytes) {
    ++t.overall.files_done;
    add(t.overall.bytes_done, bytes);
    overall_notify(t, true);
}

void overall_add_bytes(TransferState& t, int64_t bytes) {
    add(t.overall.bytes_done, bytes);
    overall_notify(t, false);
}

// Does not notify; the lowered counts show with the next notification.
void overall_file_again(TransferState& t, int64_t bytes) {
    --t.overall.files_done;
    add(t.overall.bytes_done, -bytes);
}

void overall_peer_totals(TransferState& t, int64_t files, int64_t bytes, bool complete) {
    OverallProgress& o = t.overall;
    // Whatever a peer says, a count is no less than nothing.
    files = files < 0 ? 0 : files;
    bytes = bytes < 0 ? 0 : bytes;
    o.files_counted = files;
    o.bytes_counted = bytes;
    // Without `complete` the totals stay as they were, so a running count is not taken for the
    // final one.
    if (complete) {
        o.files_total = files;
        o.bytes_total = bytes;
    }
    overall_notify(t, complete);
}

void overall_notify(TransferState& t, bool now) {
    if (!t.overall_hook)
        return;
    const int64_t ns = plat::monotonic_ns();
    // A call dropped here loses nothing, as the callers have already updated t.overall.
    if (!now && ns - t.overall_shown_ns < NOTIFY_NS)
        return;
    t.overall_shown_ns = ns;
    OverallProgress& o = t.overall;
    if (t.counter) {
        o.files_counted = t.counter->files();
        o.bytes_counted = t.counter->bytes();
        if (t.counter->complete()) {
            o.files_total = o.files_counted;
            o.bytes_total = o.bytes_counted;
        }
    }
    // A mark of 0 means no sample has begun: the first call only sets the mark, and a rate needs a
    // later one.
    if (t.rate_mark_ns == 0) {
        t.rate_mark_ns = ns;
        t.rate_mark_bytes = o.bytes_done;
    } else if (ns - t.rate_mark_ns >= RATE_NS ||
               // A transfer shorter than the window still ends with its rate.
               (o.rate == 0 && ns - t.rate_mark_ns >= RATE_NS / 10)) {
        const double lately =
            double(o.bytes_done - t.rate_mark_bytes) * 1e9 / double(ns - t.rate_mark_ns);
        // The first sample is taken whole, later ones are smoothed: a rate of 1000 and a sample of
        // 2000 give 1400.
        o.rate = o.rate > 0 ? 0.6 * o.rate + 0.4 * lately : lately;
        // bytes_done can fall below the mark when overall_file_again takes bytes back.
        if (o.rate < 0)
            o.rate = 0;
        t.rate_mark_ns = ns;
        t.rate_mark_bytes = o.bytes_done;
    }
    o.seconds_left = -1;
    if (o.bytes_total >= 0 && o.rate > 0) {
        const double left = double(o.bytes_total - o.bytes_done) / o.rate;
        // More bytes done than the total gives 0, and the cap keeps the cast in range. With 600
        // bytes left at 250 a second, 2.4 rounds to 2.
        o.seconds_left = left < 0 ? 0 : left > 1e12 ? int64_t(1e12) : int64_t(left + 0.5);
    }
    t.overall_hook(o);
}

} // namespace engine
