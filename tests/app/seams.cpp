// SPDX-License-Identifier: MIT
#include "seams.h"

#include "app/globals.h"
#include "app/status_label.h"
#include "app/thread.h"
#include "engine/progress.h"
#include "engine/transfer.h"

#include <atomic>
#include <string>

namespace seams {
namespace {

// jump_clock does not reset this count, so the clock's lead keeps growing from one run to the
// next.
std::atomic<int> g_jumps{0};
std::atomic<int> g_begun{0};
std::atomic<bool> g_released{false};

// The nth reading is n times 0.6 s ahead. At 700000 us and n = 3 the sum is 2500000, carried as 2
// s and 500000 us.
void jumping_clock(engine::TimeValue* tv) {
    engine::now_time(tv);
    const int64_t us = int64_t(tv->usec) + int64_t(600000) * ++g_jumps;
    tv->sec += static_cast<int32_t>(us / 1000000);
    tv->usec = static_cast<int32_t>(us % 1000000);
}

// Ignores the length asked for and waits in 2 ms slices, checking for a release or a stop between
// them.
void held_pause(engine::TransferState& t, int64_t) {
    ++g_begun;
    while (!g_released && !t.stop_requested())
        t.pause(2000);
}

void endless_pause(engine::TransferState& t, int64_t) {
    ++g_begun;
    t.pause(int64_t(600) * 1000000);
}

void counted_real_pause(engine::TransferState& t, int64_t microseconds) {
    ++g_begun;
    t.pause(microseconds);
}

} // namespace

void jump_clock(Pauses pauses) {
    g_begun = 0;
    g_released = false;
    engine::SleepFn sleep = counted_real_pause;
    if (pauses == Pauses::held)
        sleep = held_pause;
    else if (pauses == Pauses::endless)
        sleep = endless_pause;
    g_worker->prepare = [sleep](engine::Transfer& transfer) {
        transfer.state().clock = jumping_clock;
        transfer.state().sleep = sleep;
    };
}

int pauses_begun() {
    return g_begun;
}

void release_pauses() {
    g_released = true;
}

void restore() {
    // Clearing the hook does not change a transfer that already has held_pause; this flag is what
    // lets it go on.
    g_released = true;
    if (g_worker)
        g_worker->prepare = nullptr;
}

void engine_status(const char* utf8) {
    set_status(utf8);
}

} // namespace seams
