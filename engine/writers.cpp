// SPDX-License-Identifier: MIT
#include "engine/writers.h"

#include <atomic>
#include <cerrno>

namespace engine {

namespace {

constexpr std::size_t MOST_WRITERS = 8;
std::atomic<int> g_writers{-1};

} // namespace

std::size_t writer_threads(bool rate_limited) {
    const int forced = g_writers.load();
    if (forced >= 0)
        return static_cast<std::size_t>(forced);
    if (rate_limited)
        return 0;
    const std::size_t cores = std::thread::hardware_concurrency();
    if (cores <= 1)
        return 0;
    return cores < MOST_WRITERS ? cores : MOST_WRITERS;
}

void set_writer_threads(int count) {
    g_writers.store(count < 0 ? -1 : count);
}

void write_job(WriteJob& job) {
    Fd file = open_planned_quietly(job.dir, job.name.c_str(), job.plan, job.wire_mode,
                                   job.creation_mask, job.opened);
    if (file.fd < 0)
        return;
    job.is_open = true;
    const char* p = job.data.data();
    for (std::size_t left = job.data.size(); left > 0;) {
        const int64_t n = plat::write(file.fd, p, left);
        if (n <= 0) {
            job.write_error = n == 0 ? ENOSPC : plat::error();
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    bool timed = false;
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
        if (digest.value() != job.sent) {
            job.digest_differs = true;
            job.kept = std::move(file);
            return;
        }
    }
    if (!plat::close(file.release()) && !job.write_error) {
        job.close_error = plat::error();
        // Data that did not reach the disk must not look complete to the next transfer.
        if (job.check_digest || timed)
            plat::touch_at(job.dir, job.name.c_str());
    }
}

Writers::~Writers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void Writers::start(WriteJob* job) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        todo_.push_back(job);
        wake = idle_ > 0;
        if (!wake && threads_.size() < most_)
            threads_.emplace_back([this] { run(); });
    }
    if (wake)
        work_.notify_one();
}

bool Writers::done(const WriteJob* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    return job->done;
}

void Writers::wait(const WriteJob* job) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [job] { return job->done; });
}

void Writers::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (todo_.empty()) {
            // What was handed over is written even when the transfer ends: it was received.
            if (stop_)
                return;
            ++idle_;
            work_.wait(lock, [this] { return stop_ || !todo_.empty(); });
            --idle_;
            continue;
        }
        WriteJob* job = todo_.front();
        todo_.pop_front();
        lock.unlock();
        write_job(*job);
        lock.lock();
        job->done = true;
        finished_.notify_all();
    }
}

} // namespace engine
