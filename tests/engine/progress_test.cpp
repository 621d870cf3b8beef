// SPDX-License-Identifier: MIT
#include "engine/progress.h"

#include "engine/errors.h"
#include "engine/transfer.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace engine {
namespace {

// The hooks that SetUp installs are free functions, so what they read and record lives in these
// globals. SetUp puts them back before each test.
TimeValue g_now;
std::vector<int64_t> g_pauses;
std::vector<std::string> g_statuses;
std::vector<int64_t> g_status_times; // microseconds on the fake clock
// With -1 the bar gets the same 33 characters as on a console of 80 columns.
int g_columns = -1;
// Makes the stop arrive while progress_add is waiting, which a single-threaded test could not time
// otherwise.
bool g_stop_in_pause = false;
bool g_sleep_advances = false; // a pause moves the fake clock on

int64_t now_us() {
    return int64_t(g_now.sec) * 1000000 + g_now.usec;
}
// Carries whole seconds out of the microseconds, so usec stays below 1000000 for steps that are
// not negative: 250000 plus 1001000 is 1251000, which adds one second and leaves 251000.
void advance_us(int64_t us) {
    us += g_now.usec;
    g_now.sec += int32_t(us / 1000000);
    g_now.usec = int32_t(us % 1000000);
}
void fake_clock(TimeValue* tv) {
    *tv = g_now;
}
// Returns at once and notes the length asked for. Unless g_sleep_advances is set the clock stands
// still, so a test sees the pauses without any time passing. The pause is recorded before the stop
// is requested, so an interrupted one counts too.
void fake_sleep(TransferState& t, int64_t us) {
    g_pauses.push_back(us);
    if (g_sleep_advances)
        advance_us(us);
    if (g_stop_in_pause)
        t.request_stop();
}
int fake_columns() {
    return g_columns;
}
// Both lists grow together: entry i of one belongs to entry i of the other.
void record_status(const std::string& text) {
    g_statuses.push_back(text);
    g_status_times.push_back(now_us());
}

class ProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now = {1700000000, 250000};
        g_pauses.clear();
        g_statuses.clear();
        g_status_times.clear();
        g_columns = -1;
        g_stop_in_pause = false;
        g_sleep_advances = false;
        t.clock = fake_clock;
        t.sleep = fake_sleep;
        t.console_width = fake_columns;
        t.status = record_status;
        log.attach(t);
    }
    Transfer transfer_;
    // Refers into transfer_, which has to be declared above it because members are initialised in
    // the order of their declaration.
    TransferState& t = transfer_.state();

    static void advance_ms(int ms) { advance_us(int64_t(ms) * 1000); }
    // The bars of all displays in the log, in order.
    std::vector<std::string> bars() {
        // A local copy, since the regex iterators below point into this string while the loop
        // runs.
        std::string out = log.out();
        std::vector<std::string> found;
        // A display starts with a carriage return, the percentage and the bar in brackets. The
        // group captures what is between the brackets, spaces included, so the length of a match
        // is the width of the bar.
        std::regex bar(R"(\r *\d+% \[([^\]]*)\])");
        for (std::sregex_iterator it(out.begin(), out.end(), bar), end; it != end; ++it)
            found.push_back((*it)[1]);
        return found;
    }

    test::CapturedLog log;
};

TEST_F(ProgressTest, WindowStaysOpenAt1000msAndClosesAt1001ms) {
    progress_start(t, "f", 10 << 20, 0);
    // Exactly 1000 ms does not close the window yet; the limit has to be exceeded.
    advance_ms(1000);
    progress_add(t, 4096);
    EXPECT_EQ(log.out().find('\r'), std::string::npos);
    EXPECT_TRUE(g_statuses.empty());
    EXPECT_EQ(t.progress.ring_index, 0);

    advance_ms(1);
    progress_add(t, 4096);
    EXPECT_NE(log.out().find('\r'), std::string::npos);
    EXPECT_EQ(g_statuses.size(), 1u);
    EXPECT_EQ(t.progress.ring_index, 1);
    // The closed slot keeps its measured time, and the slot that comes next starts with no bytes.
    EXPECT_EQ(t.progress.window_ms[0], 1001);
    EXPECT_EQ(t.progress.window_bytes[1], 0u);
}

// The ring has eight slots. One holds 1001 ms and the seven unused ones count 1 ms each, so
// 1,048,576 bytes over 1008 ms give 1,040,254 B/s, or 1015.9 K/s.
TEST_F(ProgressTest, FirstDisplayCountsUnusedSlotsAsOneMillisecond) {
    progress_start(t, "f", 10 << 20, 0);
    advance_ms(1001);
    progress_add(t, 1048576);
    EXPECT_NE(log.out().find("1015.9 K/s"), std::string::npos) << log.out();
}

// The block arrives 500 ms into the file, before a window has closed. Over eight slots of 1 ms,
// 100,000 bytes read as 12,500,000 B/s, which is 11.9 M/s; over the true half second they are
// 200,000 B/s, or 195.3 K/s. The wait is 89,760 / 102,400 = 0.876562 s: 501 ms bring the window to
// 1001 ms, and 375,562 microseconds remain.
TEST_F(ProgressTest, FileDoneInFirstWindowHasOneDisplayThenCompletion) {
    t.progress.rate_limit = 102400;
    progress_start(t, "data.bin", 100000, 0);
    advance_ms(500);
    progress_add(t, 100000);
    progress_finish(t);
    // The display's rate is over the eight initial milliseconds; the average is true time.
    EXPECT_EQ(log.out(), "*** Transferring 'data.bin' (100,000 bytes)\n"
                         "\r100% [=================================] 100,000        "
                         "  11.9 M/s ETA 0:00    "
                         "\nCompleted 100,000 bytes in 0:00 (Average Rate: 195.3 K/s)\n\n");
    ASSERT_EQ(g_statuses.size(), 1u);
    EXPECT_EQ(g_statuses[0], "100%  ETA 0:00 (11.9 M/s)  data.bin");
    // Only what goes beyond a tenth of a second's allowance waits: 89,760 bytes at 100 K/s,
    // split where the display's window closes.
    EXPECT_EQ(g_pauses, (std::vector<int64_t>{501000, 375562}));
}

// At 65,536 bytes a second the allowance is 6,553.6 bytes, so the first block waits 0.9 s and the
// later ones a full second. At twice the limit a block is worth half a second, and the first waits
// 0.4 s. A limit of zero, below zero, infinite or not a number means no pause.
TEST_F(ProgressTest, EachBlockBeyondTheAllowanceWaitsItsTimeAtTheLimit) {
    struct Case {
        float limit;
        std::vector<int64_t> pauses;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        // The allowance is a tenth of a second, not a block.
        {65536, {900000, 1000000, 1000000}},
        {131072, {400000, 500000, 500000}},
        {0, {}},
        {-1, {}},
        {std::nanf(""), {}},
        {inf, {}},
    };
    for (const Case& c : cases) {
        g_pauses.clear();
        // The pacing carries over from one file to the next. This clears it, so that a case begins
        // with a full allowance and not with the debt of the one before.
        t.pace_due_us = INT64_MIN;
        t.progress.rate_limit = c.limit;
        progress_start(t, "f", 3 * 65536, 0);
        for (int i = 0; i < 3; ++i)
            progress_add(t, 65536);
        progress_finish(t);
        EXPECT_EQ(g_pauses, c.pauses) << "limit " << c.limit;
    }
}

// Data moved as fast as the fake clock allows (no time passes but the pauses): the pauses
// alone must hold each second to the limit, and idle time between files earns no burst.
TEST_F(ProgressTest, PacedTransferHoldsEverySecondToTheLimit) {
    struct Case {
        const char* what;
        float limit;
        int files;
        uint32_t size;
        double nominal_s; // the bytes over the limit
    };
    const Case cases[] = {
        {"one file of 20 MiB at 2000 K/s", 2000 * 1024, 1, 20 << 20, 10.24},
        {"200 files of 64 KiB at 2000 K/s", 2000 * 1024, 200, 65536, 6.4},
        {"20 files of 1 KiB at 100 K/s", 100 * 1024, 20, 1024, 0.2},
        {"a file of 10 KiB at 1.5 K/s", 1.5 * 1024, 1, 10240, 6.67},
    };
    g_sleep_advances = true;
    for (const Case& c : cases) {
        g_pauses.clear();
        // Starts the case without pacing left from the last one. It stays outside the loop over
        // the files, because the files of a case have to share one allowance.
        t.pace_due_us = INT64_MIN;
        t.progress.rate_limit = c.limit;
        const int64_t start = now_us();
        std::vector<double> per_second;
        for (int f = 0; f < c.files; ++f) {
            progress_start(t, "f", c.size, 0);
            // The block is capped at what is left of the file, so done lands exactly on the size
            // and the unsigned subtraction cannot wrap.
            for (uint32_t done = 0; done < c.size;) {
                // In the pieces that the conversations move under the limit.
                uint32_t block = std::min<uint32_t>(uint32_t(pace_block(t)), c.size - done);
                // A block is charged to the second in which it moves, before the pause that
                // progress_add takes for it.
                auto second = std::size_t((now_us() - start) / 1000000);
                // Taking the larger size keeps the list from shrinking; seconds added to it start
                // at zero bytes.
                per_second.resize(std::max(per_second.size(), second + 1));
                per_second[second] += block;
                done += block;
                progress_add(t, block);
            }
            progress_finish(t);
        }
        double paused = 0;
        for (int64_t us : g_pauses)
            paused += us / 1e6;
        // The 20 KiB of the small files are worth 0.2 s, and the allowance of a tenth of a second
        // covers half of that. A band around the nominal time would not fit, so there is just an
        // upper bound.
        if (c.nominal_s < 1) {
            EXPECT_LT(paused, 0.25) << c.what;
        } else {
            EXPECT_GT(paused, 0.85 * c.nominal_s) << c.what;
            EXPECT_LT(paused, 1.15 * c.nominal_s) << c.what;
        }
        // The allowance, and a block that moves just before a second ends, can lift a single
        // second above the limit. The factor of 1.3 leaves room for both.
        for (std::size_t i = 0; i < per_second.size(); ++i)
            EXPECT_LE(per_second[i], 1.3 * c.limit) << c.what << ", second " << i;
    }
}

TEST_F(ProgressTest, DisplayKeepsItsRhythmThroughLongPauses) {
    // At 10 K/s a block takes 6.4 s; the display still comes about once a second, the first
    // one a second after the file began, and the status reads as always.
    g_sleep_advances = true;
    t.progress.rate_limit = 10 * 1024;
    const int64_t start = now_us();
    progress_start(t, "slow.bin", 4 * 65536, 0);
    for (int i = 0; i < 4; ++i)
        progress_add(t, 65536);
    progress_finish(t);
    // The four blocks are worth 25.6 s at this limit, so about 25 displays are due; 15 leaves a
    // wide margin, while one display for each block would fail.
    ASSERT_GE(g_status_times.size(), 15u);
    // A window closes at 1001 ms, the first full millisecond past a second, so this is the longest
    // gap to expect between displays.
    EXPECT_LE(g_status_times[0] - start, 1001000);
    for (std::size_t i = 1; i < g_status_times.size(); ++i)
        EXPECT_LE(g_status_times[i] - g_status_times[i - 1], 1001000) << "display " << i;
    std::regex status(R"(\d+%  ETA \d+:\d\d \( *\d+\.\d [BKMG]/s\)  slow\.bin)");
    for (const std::string& text : g_statuses)
        EXPECT_TRUE(std::regex_match(text, status)) << text;
    EXPECT_EQ(g_statuses.back().substr(0, 5), "100% ");
}

TEST_F(ProgressTest, StopDuringPauseLeavesTransferUnlessTheFileIsComplete) {
    // One byte a second makes the first block worth over 65,000 seconds, so progress_add has to
    // pause and meets the stop there.
    t.progress.rate_limit = 1;
    g_stop_in_pause = true;
    // At one byte a second the allowance is a byte: the first block waits.
    progress_start(t, "f", 65536 + 4096, 0);
    // With 65,536 of 69,632 bytes done the file is incomplete, so the stop leaves by exception.
    try {
        progress_add(t, 65536);
        FAIL() << "no abort";
    } catch (const TransferAborted& aborted) {
        EXPECT_TRUE(aborted.stopped);
    }
    // A block that completes its file returns, so the file can be finished (its times set)
    // before the stop is taken.
    progress_add(t, 4096);
    // The stop is still pending after the block that completed the file; progress_add has not used
    // it up.
    EXPECT_TRUE(t.stop_requested());
    // One pause for each progress_add: the stop ended each wait after its first piece, though the
    // rest of the time was still owed.
    EXPECT_EQ(g_pauses.size(), 2u);
    EXPECT_NO_THROW(progress_finish(t));
}

TEST_F(ProgressTest, RealPauseEndsOnPendingStop) {
    // Without a hook the engine's own pause runs. The stop is requested beforehand, since a pause
    // that ignored it would hold the test for some 18 hours.
    t.sleep = nullptr;
    t.progress.rate_limit = 1;
    t.request_stop();
    progress_start(t, "f", 1 << 20, 0);
    EXPECT_THROW(progress_add(t, 65536), TransferAborted);
}

// The bar has 33 places. The 250 bytes held are 8.25 of them, shown as 8 plus signs; at 500 bytes
// 16.5 places round down to 16, so 8 equals signs follow and 17 spaces remain.
TEST_F(ProgressTest, ResumedFileShowsHeldPartAsPlus) {
    progress_start(t, "r", 1000, 250);
    advance_ms(1001);
    progress_add(t, 250);
    advance_ms(1001);
    progress_add(t, 500);
    progress_finish(t);

    std::vector<std::string> shown = bars();
    // Two displays come from the windows that close at 1001 ms each, the third from
    // progress_finish.
    ASSERT_EQ(shown.size(), 3u);
    for (const std::string& bar : shown) {
        ASSERT_EQ(bar.size(), 33u);
        EXPECT_EQ(bar.substr(0, 8), "++++++++");
        EXPECT_NE(bar[8], '+');
    }
    EXPECT_EQ(shown[0], "++++++++========" + std::string(17, ' '));
    EXPECT_EQ(shown[2], std::string(8, '+') + std::string(25, '='));
    std::string out = log.out();
    EXPECT_NE(out.find("*** Transferring 'r' (1,000 bytes)\n"), std::string::npos);
    // The average counts what was moved in this run, 1000 less the 250 held before.
    EXPECT_NE(out.find("\nCompleted 750 bytes in 0:02"), std::string::npos);
    EXPECT_EQ(g_statuses.back().substr(0, 15), "100%  ETA 0:00 ");
}

TEST_F(ProgressTest, BarWidthFollowsConsole) {
    // The bar gets the columns less 47: 80 give 33 and 120 give 73. The result is kept between 4
    // and 511, so 50 columns still give 4 and 559 give no more than 558.
    const std::pair<int, int> cases[] = {
        {-1, 33}, {80, 33},   {120, 73},  {51, 4},      {50, 4},
        {0, 4},   {558, 511}, {559, 511}, {32767, 511}, {std::numeric_limits<int>::max(), 511}};
    for (auto [columns, width] : cases)
        EXPECT_EQ(bar_width(columns), width) << columns << " columns";
}

// Counts a peer can make up must never push the bar past its width nor reach an
// undefined float conversion (the sanitizer builds catch the latter).
TEST_F(ProgressTest, BarStaysInsideWidthForAnyCounts) {
    constexpr int64_t BIG = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t total, offset, done;
    };
    // The cases cover an offset past the end, totals and offsets below zero, an empty file, and
    // counts at the ends of int64_t, where a plain sum or difference would overflow.
    const Case cases[] = {
        {1000, 5000, 5000}, {1000, 0, int64_t(1) << 40},
        {1, -5, 0},         {-1000, 10, 10},
        {0, 0, 0},          {BIG, BIG, -BIG},
        {1, BIG, BIG},      {1000, 500, -7},
    };
    for (int columns : {80, 100000}) {
        g_columns = columns;
        for (const Case& c : cases) {
            g_statuses.clear();
            // The log keeps growing through all the cases, so the bars already in it are skipped
            // below.
            std::size_t seen = bars().size();
            progress_start(t, "h", c.total, c.offset);
            // Set after progress_start, so it replaces the count that follows from the offset.
            t.progress.done_bytes = c.done;
            advance_ms(1001);
            progress_add(t, 65536);
            progress_finish(t);
            std::vector<std::string> shown = bars();
            ASSERT_GT(shown.size(), seen);
            for (std::size_t i = seen; i < shown.size(); ++i) {
                EXPECT_EQ(shown[i].size(), std::size_t(bar_width(columns)));
                EXPECT_EQ(shown[i].find_first_not_of("+= "), std::string::npos);
            }
            for (const std::string& status : g_statuses) {
                // stoi reads the leading number and stops at the percent sign.
                int percent = std::stoi(status);
                EXPECT_TRUE(percent >= 0 && percent <= 100) << status;
            }
        }
    }
}

// Without the file's bar the log keeps its lines and the window still gets its text.
TEST_F(ProgressTest, FileBarLeftOutKeepsTheLogLinesAndTheStatus) {
    t.file_bar = false;
    progress_start(t, "data.bin", 100000, 0);
    advance_ms(1001);
    progress_add(t, 50000);
    advance_ms(1001);
    progress_add(t, 50000);
    progress_finish(t);
    progress_start(t, "empty", 0, 0);
    progress_finish(t);
    // No bar means no open line to end, so the completion line follows without the line break that
    // the bar would need before it.
    EXPECT_EQ(log.out(), "*** Transferring 'data.bin' (100,000 bytes)\n"
                         "Completed 100,000 bytes in 0:02 (Average Rate: 48.8 K/s)\n\n"
                         "*** Transferring 'empty' (0 bytes)\n\n");
    // Two windows and the finish of the first file; the empty file adds no status.
    EXPECT_EQ(g_statuses.size(), 3u);
}

TEST_F(ProgressTest, EmptyFileGetsHeaderAndLineEndOnly) {
    progress_start(t, "empty", 0, 0);
    progress_finish(t);
    EXPECT_EQ(log.out(), "*** Transferring 'empty' (0 bytes)\n\n");
    EXPECT_TRUE(g_statuses.empty());
}

TEST_F(ProgressTest, StatusTextIsValidUtf8) {
    struct Case {
        const char* name;
        const char* shown;
    };
    // Each byte that cannot be decoded is replaced on its own, not the sequence as a whole: the
    // two bytes of the overlong form give two replacement characters.
    const Case cases[] = {
        {"data.bin", "data.bin"},
        {"caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD"}, // Latin-1 bytes
        // A stray byte of 0x80 to 0x9F is a C1 control, so it shows as '?'.
        {"x\xE2\x82", "x\xEF\xBF\xBD?"},               // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD?"}, // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD???"},       // > U+10FFFF
        {"\xF4\xA0\xA0\xA0",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // the same, no C1 byte
        {"a\x1B[31mb\x7F", "a?[31mb?"},
    };
    // 512 K/s in every window, 65.2 s and 42 % of the file left to go.
    for (const Case& c : cases) {
        g_statuses.clear();
        progress_start(t, c.name, 59000000, 24800000);
        // With all eight slots filled the rate is exactly 524,288 bytes a second. The 34,200,000
        // bytes left take 65.2 s, shown as 1:05, and 24.8 of 59 million are 42 percent.
        for (int i = 0; i < 8; ++i) {
            t.progress.window_bytes[i] = 524288;
            t.progress.window_ms[i] = 1000;
        }
        progress_show(t);
        ASSERT_EQ(g_statuses.size(), 1u);
        EXPECT_EQ(g_statuses[0], std::string("42%  ETA 1:05 (512.0 K/s)  ") + c.shown);
    }
    EXPECT_NE(log.out().find("*** Transferring 'a?[31mb?' (59,000,000 bytes)"), std::string::npos);
}

// The eight slots add up to about 32 GiB over 8 s, which is 4.0 G/s. A sum kept in 32 bits would
// wrap to just under 4 GiB and show 512.0 M/s.
TEST_F(ProgressTest, RingSumsDoNotWrapAt32Bits) {
    progress_start(t, "fast", int64_t(1) << 40, 0);
    for (int i = 0; i < 8; ++i) {
        t.progress.window_bytes[i] = 0xFFFFFFFFu;
        t.progress.window_ms[i] = 1000;
    }
    progress_show(t);
    EXPECT_NE(g_statuses.back().find("( 4.0 G/s)"), std::string::npos) << g_statuses.back();
}

TEST_F(ProgressTest, NoBytesMeasuredGivesZeroRateAndLongestEta) {
    progress_start(t, "stalled", 1000, 0);
    advance_ms(1001);
    // A call with no bytes still closes the window, so a stalled transfer gets its display. The
    // rate of zero must lead to the longest time, not to a division by it.
    progress_add(t, 0);
    EXPECT_EQ(g_statuses.back(), "0%  ETA >4 Days ( 0.0 B/s)  stalled");
}

TEST(ProgressFormat, Count) {
    // The sign takes no part in the grouping: -123456 has no comma behind the minus. The magnitude
    // of the smallest int64_t does not fit that type, so it cannot simply be negated.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234567, "1,234,567"},
        {99999999999, "99,999,999,999"},
        {100000000000, "100,000,000,000"},
        {140737488355327, "140,737,488,355,327"},
        {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
        {-1, "-1"},
        {-1234, "-1,234"},
        {-123456, "-123,456"},
        {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (auto [count, text] : cases)
        EXPECT_EQ(format_count(count), text) << count;
}

TEST(ProgressFormat, Rate) {
    const float inf = std::numeric_limits<float>::infinity();
    // A unit gives way to the next above 1024, not at it, so 1024 still reads in bytes. Numbers
    // are padded to four characters, rates too large are capped, and a negative or undefined rate
    // shows as zero.
    const std::pair<float, const char*> cases[] = {
        {0, " 0.0 B/s"},         {1024, "1024.0 B/s"},   {1536, " 1.5 K/s"},
        {1048576, "1024.0 K/s"}, {1572864, " 1.5 M/s"},  {1610612736, " 1.5 G/s"},
        {inf, ">9999.9 G/s"},    {1e30f, ">9999.9 G/s"}, {std::nanf(""), " 0.0 B/s"},
        {-5, " 0.0 B/s"},
    };
    for (auto [rate, text] : cases)
        EXPECT_EQ(format_rate(rate), text) << rate;
}

// Built without printf, the rate reads exactly as "%4.1f" would show it, ties and all.
TEST(ProgressFormat, RateReadsAsPrintfWouldShowIt) {
    constexpr float K = 1024.0f, M = K * K, G = M * K;
    auto reference = [=](float rate) {
        const char* unit = "B/s";
        // The division stays in float, and widening to double afterwards is exact, so printf
        // rounds the very quotient.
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
        char text[32];
        std::snprintf(text, sizeof text, "%4.1f %s", static_cast<double>(shown), unit);
        return std::string(text);
    };
    std::mt19937 random(27);
    // Spreads the rates evenly over the powers of ten. The top, 10^13 bytes a second, is about
    // 9313 G/s and stays below the cap, which this reference does not model.
    std::uniform_real_distribution<double> exponent(-3, 13);
    // Values such as 0.25, 0.75 and 2.25 are exact in binary and lie halfway between two tenths;
    // 0.15 or 9.95 lie slightly to one side. The ones near 1024 test the change of unit.
    std::vector<float> rates = {0.05f, 0.15f,  0.25f,   0.35f,    0.45f,    0.75f,     2.25f,
                                9.95f, 99.95f, 999.95f, 1023.95f, 1024.05f, 1.25f * K, 9.75f * M};
    for (int i = 0; i < 200000; ++i)
        rates.push_back(static_cast<float>(std::pow(10.0, exponent(random))));
    // ASSERT stops at the first mismatch instead of reporting up to 200,000 of them.
    for (float rate : rates)
        ASSERT_EQ(format_rate(rate), reference(rate)) << rate;
}

TEST(ProgressFormat, Duration) {
    // Hours appear from 3600 s on. The last time written out is a second short of 100 hours; from
    // there on, at a little over four days, the text is fixed.
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0:00"},
        {65, "1:05"},
        {3599, "59:59"},
        {3600, "1:00:00"},
        {359999, "99:59:59"},
        {360000, ">4 Days"},
        {std::numeric_limits<int32_t>::max(), ">4 Days"},
        {-65, "0:00"},
        {std::numeric_limits<int32_t>::min(), "0:00"},
    };
    for (auto [seconds, text] : cases)
        EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(ProgressClock, ElapsedMillisecondsIn32BitArithmetic) {
    struct Case {
        TimeValue a, b;
        int32_t ms;
    };
    // The true distance of the first case is 1100.1 ms. Two seconds are 2000 ms, and the
    // microseconds differ by -899,900, which truncates to -899 ms: together 1101.
    const Case cases[] = {
        {{10, 900000}, {12, 100}, 1101}, // a millisecond long across the second
        {{10, 0}, {11, 0}, 1000},
        {{std::numeric_limits<int32_t>::max(), 500000},
         {std::numeric_limits<int32_t>::min(), 500000},
         1000}, // the seconds counter wraps
    };
    for (const Case& c : cases)
        EXPECT_EQ(elapsed_ms(c.a, c.b), c.ms);
}

TEST(ProgressClock, NowIsWallClockInMicroseconds) {
    TimeValue tv;
    now_time(&tv);
    EXPECT_GE(tv.usec, 0);
    EXPECT_LT(tv.usec, 1000000);
    // Both sides are taken as unsigned 32-bit seconds, so a negative sec past the signed range
    // still compares. Two seconds allow for the two clocks being read one after the other.
    EXPECT_LE(std::abs(int64_t(uint32_t(tv.sec)) - int64_t(uint32_t(time(nullptr)))), 2);
}

} // namespace
} // namespace engine
