// SPDX-License-Identifier: MIT
#include "engine/writers.h"

#include <atomic>
#include <cerrno>

namespace engine {

namespace {

constexpr std::size_t MOST_WRITERS = 8;

} // namespace

std::size_t writer_threads(bool rate_limited, int forced) {
    if (forced >= 0)
        return static_cast<std::size_t>(forced);
    if (rate_limited)
        return 0;
    const std::size_t cores = std::thread::hardware_concurrency();
    // hardware_concurrency() returns 0 when the count is unknown, and that case also ends with no
    // threads.
    if (cores <= 1)
        return 0;
    return cores < MOST_WRITERS ? cores : MOST_WRITERS;
}

void write_job(WriteJob& job) {
    Fd file = open_planned_quietly(job.dir, job.name.c_str(), job.plan, job.wire_mode,
                                   job.creation_mask, job.opened);
    if (file.fd < 0)
        return;
    job.is_open = true;
    job.write_error = plat::write_fully(file.fd, job.data.data(), job.data.size());
    bool timed = false;
    // The times go on after the data, since a later write would move the modification time again.
    // A plan value of 0 or less leaves the times alone.
    if (!job.write_error && job.plan.value > 0) {
        const plat::Time at{job.plan.value, 0};
        if (plat::set_times(file.fd, at, at))
            timed = true;
        else
            job.times_error = plat::error();
    }
    if (job.check_digest && !job.write_error) {
        Digest digest;
        digest.add(job.data.data(), job.data.size());
        // The sum is taken over the bytes in memory, not read back from disk. On a mismatch the
        // open file moves to the job and the close below is skipped, so close_error stays 0.
        if (digest.value() != job.sent) {
            job.digest_differs = true;
            job.kept = std::move(file);
            return;
        }
    }
    // release() gives up ownership first, so the destructor of Fd does not close the descriptor a
    // second time.
    if (!plat::close(file.release()) && !job.write_error) {
        job.close_error = plat::error();
        // Data that did not reach the disk must not look complete to the next transfer.
        if (job.check_digest || timed)
            plat::touch_at(job.dir, job.name.c_str());
    }
}

Writers::Writers(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i)
        lanes_.push_back(std::make_unique<Lane>());
}

Writers::~Writers() {
    // Every lane is told to stop before the first join, so the lanes finish their remaining jobs
    // side by side. A lane that never got a job has no thread to join.
    for (auto& lane : lanes_) {
        {
            std::lock_guard<std::mutex> lock(lane->mutex);
            lane->stop = true;
        }
        lane->work.notify_one();
    }
    for (auto& lane : lanes_)
        if (lane->thread.joinable())
            lane->thread.join();
}

void Writers::start(WriteJob* job, std::size_t at) {
    // Needs at least one lane, as a modulo by zero is undefined. With 8 lanes, 11 goes to lane 3.
    // The lane keeps only the pointer, so the job must outlive its run.
    job->lane = at % lanes_.size();
    Lane& lane = *lanes_[job->lane];
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(lane.mutex);
        lane.todo.push_back(job);
        // The thread starts with the lane's first job. It blocks on the mutex held here and then
        // finds the queue filled, so it needs no wake-up.
        if (!lane.thread.joinable())
            lane.thread = std::thread([this, &lane] { run(lane); });
        else
            wake = lane.idle;
    }
    if (wake)
        lane.work.notify_one();
}

void Writers::wait(const WriteJob* job) {
    if (done(job))
        return;
    Lane& lane = *lanes_[job->lane];
    std::unique_lock<std::mutex> lock(lane.mutex);
    // Set under the mutex that run() holds while it marks a job done and reads this flag, so the
    // wake-up cannot be missed. Earlier jobs of the lane may wake this thread too; the predicate
    // sends it back to sleep.
    lane.awaited = true;
    lane.finished.wait(lock, [this, job] { return done(job); });
    lane.awaited = false;
}

void Writers::run(Lane& lane) {
    std::unique_lock<std::mutex> lock(lane.mutex);
    for (;;) {
        if (lane.todo.empty()) {
            // What was handed over is written even when the transfer ends: it was received.
            if (lane.stop)
                return;
            lane.idle = true;
            lane.work.wait(lock, [&lane] { return lane.stop || !lane.todo.empty(); });
            lane.idle = false;
            continue;
        }
        WriteJob* job = lane.todo.front();
        lane.todo.pop_front();
        // Unlocked during the disk work, so start() can queue more jobs meanwhile.
        lock.unlock();
        write_job(*job);
        lock.lock();
        // Pairs with the acquire in done(): whoever sees true also sees the job's results. The job
        // is not touched after this, as its owner may then free it.
        job->done.store(true, std::memory_order_release);
        if (lane.awaited)
            lane.finished.notify_one();
    }
}

} // namespace engine
