// SPDX-License-Identifier: MIT
#include "engine/read_ahead.h"

namespace engine {

namespace {

// A job takes a few microseconds: a taker yields that long before it sleeps.
constexpr std::size_t SPINS = 2000;
// Jobs a reader takes off the queue at once.
constexpr std::size_t CHUNK = 4;

} // namespace

void ReadJob::clear() {
    dir = plat::NO_FD;
    name.clear();
    open_error = 0;
    not_regular = false;
    info = plat::FileInfo();
    read = false;
    content.clear();
    read_error = 0;
    reserved = 0;
}

// Three: threads that open and close files in one process contend for its table of
// descriptors, so each does a file in about twice the time that one thread alone takes, and
// fewer than three fall behind the transfer's thread.
ReadAhead::ReadAhead(int64_t small, std::size_t budget) : small_(small), budget_(budget) {
    const std::size_t n = std::thread::hardware_concurrency() > 3 ? 3 : 1;
    for (std::size_t i = 0; i < n; ++i)
        threads_.emplace_back([this] { run(); });
}

ReadAhead::~ReadAhead() {
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void ReadAhead::submit(std::vector<ReadJob*>& jobs) {
    if (jobs.empty())
        return;
    for (ReadJob* job : jobs)
        job->state.store(ReadJob::Queued, std::memory_order_release);
    std::size_t idle = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.insert(queue_.end(), jobs.begin(), jobs.end());
        idle = idle_;
    }
    if (idle > 1 && jobs.size() > CHUNK)
        work_.notify_all();
    else if (idle > 0)
        work_.notify_one();
    jobs.clear();
}

bool ReadAhead::claim(ReadJob& job) {
    int queued = ReadJob::Queued;
    return job.state.compare_exchange_strong(queued, ReadJob::Running, std::memory_order_acq_rel);
}

void ReadAhead::finish(ReadJob& job) {
    work(job);
    job.state.store(ReadJob::Done);
    if (waiting_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_all();
    }
}

void ReadAhead::wait_for(ReadJob& job, std::size_t& spins) {
    if (spins++ < SPINS) {
        std::this_thread::yield();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.store(true);
    done_.wait(lock, [&] { return job.state.load() == ReadJob::Done; });
    waiting_.store(false);
}

void ReadAhead::release(ReadJob& job) {
    held_.fetch_sub(job.reserved);
    job.reserved = 0;
}

void ReadAhead::run() {
    ReadJob* chunk[CHUNK];
    for (;;) {
        std::size_t n = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_ && queue_head_ == queue_.size()) {
                ++idle_;
                work_.wait(lock);
                --idle_;
            }
            if (stop_)
                return;
            for (; n < CHUNK && queue_head_ < queue_.size(); ++n)
                chunk[n] = queue_[queue_head_++];
            if (queue_head_ == queue_.size()) {
                queue_.clear();
                queue_head_ = 0;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (stopping_.load(std::memory_order_relaxed))
                return;
            // Taken meanwhile, and perhaps submitted again: then it comes up later too.
            if (claim(*chunk[i]))
                finish(*chunk[i]);
        }
    }
}

bool ReadAhead::reserve(std::size_t size) {
    std::size_t held = held_.load();
    do {
        if (held + size > budget_)
            return false;
    } while (!held_.compare_exchange_weak(held, held + size));
    return true;
}

void ReadAhead::work(ReadJob& job) {
    plat::Fd file(plat::open_read(job.dir, job.name.c_str()));
    if (file.fd < 0) {
        job.open_error = plat::error();
        return;
    }
    if (!plat::stat(file.fd, job.info) || job.info.kind != plat::Kind::Regular) {
        job.not_regular = true;
        return;
    }
    const std::size_t size = static_cast<std::size_t>(job.info.size);
    if (job.info.size > small_ || !reserve(size))
        return;
    job.reserved = size;
    job.read = true;
    job.content.resize(size);
    for (std::size_t done = 0; done < size;) {
        const int64_t n = plat::read(file.fd, &job.content[done], size - done);
        if (n <= 0) {
            job.read_error = n < 0 ? plat::error() : -1;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace engine
