// SPDX-License-Identifier: MIT
// Opening, checking and reading a directory's small files on three threads of their own, ahead
// of the walk that announces them, so that the transfer's thread spends no call on them. What
// is read ahead is bounded in files and in bytes.
#pragma once

#include "engine/internal.h"

#include "engine/platform/platform.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {

// One regular file as its directory listed it, and what came of opening it: the open's
// error, or a file that is not a regular one, or its status and, for a small one within the
// budget, its content. A file not read is closed again (so no job holds a descriptor): it is
// opened again when it is announced, as if it had not been read ahead.
struct ReadJob {
    plat::fd_t dir = plat::NO_FD;
    std::string name;
    int open_error = 0;
    bool not_regular = false;
    plat::FileInfo info;
    bool read = false;
    std::string content;
    int read_error = 0; // its errno, or -1 when it came short
    // Where the job stands: Queued once submitted, then Running on the thread that took
    // it (the reader, or the taker where the reader had not begun it).
    enum State { Idle, Queued, Running, Done };
    std::atomic<int> state{Idle};
    std::size_t reserved = 0; // bytes of the budget its content holds
    // For a job to be submitted again: everything but its state, which stays off the queue.
    void clear();
};

class ReadAhead {
  public:
    // small: a file up to this size is read whole; budget: bytes of content held at most.
    ReadAhead(int64_t small, std::size_t budget);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Jobs queued together, which the reader takes in that order.
    void submit(std::vector<ReadJob*>& jobs);
    // The job done: on this thread where no reader has begun it, so readers that fall
    // behind are helped rather than waited for; while a reader is at it, this thread does
    // one of the jobs that come later (later(i): the i-th after it, nullptr past the last).
    // Its content's bytes leave the budget: the caller holds them now. Jobs submitted must
    // outlive the pool.
    template <class Later> void take(ReadJob& job, Later later) {
        if (claim(job))
            finish(job);
        for (std::size_t next = 0, spins = 0; !done(job);) {
            if (ReadJob* other = next < HELP ? later(next) : nullptr) {
                ++next;
                if (claim(*other))
                    finish(*other);
                continue;
            }
            wait_for(job, spins);
        }
        release(job);
    }

  private:
    // Jobs ahead that a waiting taker may do itself.
    static constexpr std::size_t HELP = 8;

    void run();
    // Whoever moves the job from Queued to Running does it, then finishes it.
    bool claim(ReadJob& job);
    void finish(ReadJob& job);
    static bool done(const ReadJob& job) {
        return job.state.load(std::memory_order_acquire) == ReadJob::Done;
    }
    void wait_for(ReadJob& job, std::size_t& spins);
    void release(ReadJob& job);
    void work(ReadJob& job);
    bool reserve(std::size_t size);

    const int64_t small_;
    const std::size_t budget_;
    std::atomic<std::size_t> held_{0};
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<ReadJob*> queue_;
    std::size_t queue_head_ = 0;
    std::size_t idle_ = 0; // readers asleep
    bool stop_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> waiting_{false}; // a taker sleeps until its job is done
    std::vector<std::thread> threads_;
};

} // namespace engine
