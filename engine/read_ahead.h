// SPDX-License-Identifier: MIT
// Opening, checking and reading a directory's small files on three threads of their own, ahead
// of the walk that announces them, so that the transfer's thread spends no call on them. What
// is read ahead waits in one buffer of fixed size, which the transfer's thread allocates (the
// readers allocate nothing, so no memory of theirs stays behind), and is bounded in files.
#pragma once

#include "engine/internal.h"

#include "engine/platform/platform.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {

// One regular file as its directory listed it, and what came of opening it: the open's
// error, or a file that is not a regular one, or its status and, for a small one, its content.
// A file not read is closed again (so no job holds a descriptor): it is opened again when it
// is announced, as if it had not been read ahead.
struct ReadJob {
    plat::fd_t dir = plat::NO_FD;
    std::string name;
    int open_error = 0;
    bool not_regular = false;
    plat::FileInfo info;
    bool read = false;
    std::string content; // once taken
    int read_error = 0;  // its errno, or -1 when it came short
    // Where the job stands: Queued once submitted, then Running on the thread that took
    // it (a reader, or the taker where no reader had begun it).
    enum State { Idle, Queued, Running, Done };
    std::atomic<int> state{Idle};
    unsigned char* held = nullptr; // its content in the buffer until it is taken
    // For a job to be submitted again: everything but its state, which stays off the queue.
    void clear();
    // What came of it, for a job to be done again.
    void clear_result();
};

class ReadAhead {
  public:
    // small: a file up to this size is read whole; buffer: bytes for what waits to be taken.
    ReadAhead(int64_t small, std::size_t buffer);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Jobs queued together, which the readers take in about that order.
    void submit(std::vector<ReadJob*>& jobs);
    // The job done: on this thread where no reader has begun it, so readers that fall
    // behind are helped rather than waited for; while a reader is at it, this thread does
    // one of the jobs that come later (later(i): the i-th after it, nullptr past the last).
    // Jobs are taken in the order they were submitted. Jobs submitted must outlive the pool.
    template <class Later> void take(ReadJob& job, Later later) {
        for (std::size_t next = 0, spins = 0; !done(job);) {
            if (claim(job)) {
                finish(job, true);
                continue;
            }
            if (ReadJob* other = next < HELP ? later(next) : nullptr) {
                ++next;
                if (claim(*other))
                    finish(*other, true);
                continue;
            }
            wait_for(job, spins);
        }
        release(job);
    }

  private:
    // Jobs ahead that a waiting taker may do itself: all of them, so that the transfer never
    // waits on a reader that the system has put aside.
    static constexpr std::size_t HELP = 256;

    void run();
    // Whoever moves the job from Queued to Running does it, then finishes it.
    bool claim(ReadJob& job);
    // taker: on the taking thread, whose content needs no room in the buffer. False: no room
    // now, and the job is Queued again.
    bool finish(ReadJob& job, bool taker);
    static bool done(const ReadJob& job) {
        return job.state.load(std::memory_order_acquire) == ReadJob::Done;
    }
    void wait_for(ReadJob& job, std::size_t& spins);
    // The content, out of the buffer into the job.
    void release(ReadJob& job);
    // 0: done; else the bytes that found no room.
    std::size_t work(ReadJob& job, bool taker);
    // Under the lock: room for n bytes of content at the head of the buffer, or nullptr.
    unsigned char* place(std::size_t n);
    // Under the lock: the room of the contents taken, from the tail on, goes back.
    void unplace();

    const int64_t small_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<ReadJob*> queue_;
    std::size_t queue_head_ = 0;
    std::size_t idle_ = 0; // readers asleep
    bool full_ = false;    // a reader found no room: readers wait until half is free
    bool stop_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> waiting_{false}; // a taker sleeps until its job is done
    // A ring: content is placed at its head, and the tail moves past what has been taken.
    std::unique_ptr<unsigned char[]> ring_;
    std::size_t ring_size_, head_ = 0, tail_ = 0, used_ = 0;
    // The taker's: contents taken since their room last went back, and their bytes.
    std::size_t unreleased_ = 0, unreleased_bytes_ = 0;
    std::vector<std::thread> threads_;
};

} // namespace engine
