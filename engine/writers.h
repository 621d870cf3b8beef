// SPDX-License-Identifier: MIT
// Small received files, their data all in memory, created and written on a few threads
// while the transfer's thread reads on. What came of each is told back to that thread, which
// reports it in the conversation's order.
#pragma once

#include "engine/internal.h"

#include "engine/digest.h"
#include "engine/files.h"
#include "engine/platform/platform.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {

struct WriteJob {
    // What to write: the directory (its handle kept open by dir_handle where the transfer's
    // thread may let its own go meanwhile), the name, the plan of its answer and the data.
    std::shared_ptr<Fd> dir_handle;
    plat::fd_t dir = plat::NO_FD;
    std::string name;
    FilePlan plan;
    int32_t wire_mode = 0;
    uint32_t creation_mask = 0;
    std::string data;
    bool check_digest = false; // compare with `sent`; a file that differs stays open in `kept`
    DigestBytes sent{};

    // What came of it.
    OpenedFile opened;
    bool is_open = false;
    int write_error = 0; // the first failed write; nothing more was written
    int times_error = 0;
    bool digest_differs = false;
    Fd kept;
    int close_error = 0; // data may not have reached the disk; its times were taken back

    std::atomic<bool> done{false};
    std::size_t lane = 0;
};

// Each thread has a lane of its own: the files of one directory go down one lane, since
// threads that create entries in one directory only wait for each other there.
class Writers {
  public:
    explicit Writers(std::size_t threads);
    // Finishes what was handed over, then ends the threads.
    ~Writers();
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    std::size_t lanes() const { return lanes_.size(); }
    void start(WriteJob* job, std::size_t lane);
    bool done(const WriteJob* job) const { return job->done.load(std::memory_order_acquire); }
    void wait(const WriteJob* job);

  private:
    struct Lane {
        std::mutex mutex;
        std::condition_variable work;
        std::condition_variable finished;
        std::deque<WriteJob*> todo; // guarded by mutex, as are the three below
        bool stop = false;
        bool idle = false;
        bool awaited = false; // the transfer's thread waits for one of its jobs
        std::thread thread;
    };
    void run(Lane& lane);

    std::vector<std::unique_ptr<Lane>> lanes_;
};

// How many writer threads a transfer uses: the cores, at most 8; none on one core or under
// a rate limit, where the transfer's own thread keeps up. A test's count (forced, 0: none)
// goes before; negative: the machine's.
std::size_t writer_threads(bool rate_limited, int forced = -1);

// Creates, writes, times and closes the job's file, as the transfer's thread would.
void write_job(WriteJob& job);

} // namespace engine
