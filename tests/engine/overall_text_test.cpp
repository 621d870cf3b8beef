// SPDX-License-Identifier: MIT
// The whole transfer's line, as both front ends show it.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace engine {
namespace {

// Compares the text that overall_text makes of an OverallProgress with the exact line expected.
// The helper known fills in a transfer whose counting is over, with the counted numbers equal to
// the totals; the counting case is built by hand and leaves the totals at their defaults.
OverallProgress known(int64_t files_done, int64_t files_total, int64_t bytes_done,
                      int64_t bytes_total, double rate, int64_t seconds_left) {
    OverallProgress p;
    p.files_done = files_done;
    p.files_total = p.files_counted = files_total;
    p.bytes_done = bytes_done;
    p.bytes_total = p.bytes_counted = bytes_total;
    p.rate = rate;
    p.seconds_left = seconds_left;
    return p;
}

// The file number is the one under way, so 2 done reads as file 3, but it never passes the total.
// The percentage comes from bytes, 1,234,567 of 2,939,000 being 42, or from files when there are
// no bytes: 1 of 4 is 25. A time left of -1 drops the ETA, and 1 << 40 seconds would become 0 if
// cut to 32 bits.
TEST(OverallText, Cases) {
    OverallProgress counting;
    counting.files_done = 2;
    counting.bytes_done = 1234567;
    counting.files_counted = 40;
    counting.bytes_counted = 9876543;
    counting.rate = 1258291;
    OverallProgress lied = known(12, 10, 5000, 1000, 0, -1); // a peer's made-up totals
    const struct {
        const char* name;
        OverallProgress progress;
        const char* text;
    } cases[] = {
        {"under way", known(2, 10, 1234567, 2939000, 1258291, 1),
         "42%  file 3 of 10  1,234,567 of 2,939,000 bytes  1.2 M/s  ETA 0:01"},
        {"all done", known(10, 10, 2939000, 2939000, 0, 0),
         "100%  file 10 of 10  2,939,000 of 2,939,000 bytes  0.0 B/s  ETA 0:00"},
        {"time left unknown", known(0, 3, 0, 1 << 20, 0, -1),
         "0%  file 1 of 3  0 of 1,048,576 bytes  0.0 B/s"},
        {"empty files count by files", known(1, 4, 0, 0, 0, 0),
         "25%  file 2 of 4  0 of 0 bytes  0.0 B/s  ETA 0:00"},
        {"nothing to send", known(0, 0, 0, 0, 0, 0),
         "100%  file 0 of 0  0 of 0 bytes  0.0 B/s  ETA 0:00"},
        {"long time left", known(0, 1, 0, 1, 1, int64_t(1) << 40),
         "0%  file 1 of 1  0 of 1 bytes  1.0 B/s  ETA >4 Days"},
        {"totals below the counts done", lied,
         "100%  file 10 of 10  5,000 of 1,000 bytes  0.0 B/s"},
        {"counting", counting,
         "counting\u2026 40 files, 9,876,543 bytes  file 3, 1,234,567 bytes done  1.2 M/s"},
        {"no totals come", OverallProgress{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overall_text(c.progress), c.text) << c.name;
}

} // namespace
} // namespace engine
