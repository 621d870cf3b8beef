// SPDX-License-Identifier: MIT
#include "engine/read_ahead.h"

#include <cerrno>
#include <cstring>

namespace engine {

namespace {

// A taker that has nothing left to help with yields a little before it sleeps: a reader may
// be just finishing its job, but on a loaded machine spinning takes the core it needs.
constexpr std::size_t SPINS = 50;
// Jobs a reader takes off the queue at once.
constexpr std::size_t CHUNK = 4;
// Contents taken before their room goes back to the readers (or an eighth of the buffer).
constexpr std::size_t RELEASE_FILES = 16;

// Each place in the ring starts with its length and whether it was taken; a place that
// only fills the end of the ring before it wraps is taken from the start.
struct Place {
    uint32_t length; // the whole place's, this header included
    uint32_t taken;
};
constexpr std::size_t PLACE = sizeof(Place);

std::size_t rounded(std::size_t n) {
    return (n + PLACE - 1) / PLACE * PLACE;
}

} // namespace

void ReadJob::clear() {
    dir = plat::NO_FD;
    name.clear();
    clear_result();
}

void ReadJob::clear_result() {
    open_error = 0;
    not_regular = false;
    info = plat::FileInfo();
    read = false;
    content.clear();
    read_error = 0;
    held = nullptr;
}

// Three: threads that open and close files in one process contend for its table of
// descriptors, so each does a file in about twice the time that one thread alone takes, and
// fewer than three fall behind the transfer's thread.
ReadAhead::ReadAhead(int64_t small, std::size_t buffer)
    : small_(small), ring_(new unsigned char[rounded(buffer)]), ring_size_(rounded(buffer)) {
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
        idle = full_ ? 0 : idle_;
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

bool ReadAhead::finish(ReadJob& job, bool taker) {
    const bool done = work(job, taker) == 0;
    if (!done)
        job.clear_result();
    job.state.store(done ? ReadJob::Done : ReadJob::Queued);
    if (waiting_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_all();
    }
    return done;
}

void ReadAhead::wait_for(ReadJob& job, std::size_t& spins) {
    if (spins++ < SPINS) {
        std::this_thread::yield();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.store(true);
    // Done, or given back for want of room: then this thread does it.
    done_.wait(lock, [&] { return job.state.load() != ReadJob::Running; });
    waiting_.store(false);
}

void ReadAhead::release(ReadJob& job) {
    if (!job.held)
        return;
    job.content.assign(reinterpret_cast<const char*>(job.held),
                       static_cast<std::size_t>(job.info.size));
    // Marked without the lock: only this thread reads the marks, and readers write only in
    // free room. The room itself is given back a batch at a time, sparing a lock a file.
    reinterpret_cast<Place*>(job.held - PLACE)->taken = 1;
    job.held = nullptr;
    unreleased_bytes_ += PLACE + rounded(static_cast<std::size_t>(job.info.size));
    if (++unreleased_ < RELEASE_FILES && unreleased_bytes_ < ring_size_ / 8)
        return;
    unreleased_ = 0;
    unreleased_bytes_ = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unplace();
        if (full_ && used_ <= ring_size_ / 2) {
            full_ = false;
            wake = true;
        }
    }
    if (wake)
        work_.notify_all();
}

unsigned char* ReadAhead::place(std::size_t n) {
    const std::size_t need = PLACE + rounded(n);
    if (used_ == 0)
        head_ = tail_ = 0;
    std::size_t at = head_;
    std::size_t skip = 0;
    if (used_ == 0 || head_ > tail_) {
        if (ring_size_ - head_ < need) {
            // Not at the end: from the start, the end left as a place already taken.
            if (need > tail_ || (used_ == 0 && need > ring_size_))
                return nullptr;
            skip = ring_size_ - head_;
            at = 0;
        }
    } else if (tail_ - head_ < need) {
        return nullptr;
    }
    if (skip >= PLACE) {
        Place* end = reinterpret_cast<Place*>(ring_.get() + head_);
        end->length = static_cast<uint32_t>(skip);
        end->taken = 1;
    }
    Place* p = reinterpret_cast<Place*>(ring_.get() + at);
    p->length = static_cast<uint32_t>(need);
    p->taken = 0;
    used_ += skip + need;
    head_ = at + need == ring_size_ ? 0 : at + need;
    return ring_.get() + at + PLACE;
}

void ReadAhead::unplace() {
    while (used_ > 0) {
        if (ring_size_ - tail_ < PLACE) {
            used_ -= ring_size_ - tail_;
            tail_ = 0;
            continue;
        }
        const Place* p = reinterpret_cast<const Place*>(ring_.get() + tail_);
        if (!p->taken)
            break;
        used_ -= p->length;
        tail_ = tail_ + p->length == ring_size_ ? 0 : tail_ + p->length;
    }
}

void ReadAhead::run() {
    ReadJob* chunk[CHUNK];
    for (;;) {
        std::size_t n = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_ && (full_ || queue_head_ == queue_.size())) {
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
            if (!claim(*chunk[i]) || finish(*chunk[i], false))
                continue;
            // No room: this one and the rest wait, at the front, for the taker to make some.
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(queue_head_), chunk + i,
                          chunk + n);
            full_ = true;
            break;
        }
    }
}

std::size_t ReadAhead::work(ReadJob& job, bool taker) {
    plat::Fd file(plat::open_read(job.dir, job.name.c_str()));
    if (file.fd < 0) {
        // Out of descriptors, a reader leaves the file to its announcement, whose open is the
        // one that would have been made without readers.
        const int error = plat::error();
        if (!taker && (error == EMFILE || error == ENFILE))
            return 0;
        job.open_error = error;
        return 0;
    }
    if (!plat::stat(file.fd, job.info) || job.info.kind != plat::Kind::Regular) {
        job.not_regular = true;
        return 0;
    }
    // What the ring could never hold is read when it is announced.
    const std::size_t size = static_cast<std::size_t>(job.info.size);
    if (job.info.size > small_ || (!taker && PLACE + rounded(size) > ring_size_))
        return 0;
    unsigned char* to = nullptr;
    if (taker) {
        job.content.resize(size);
        to = reinterpret_cast<unsigned char*>(&job.content[0]);
    } else if (size > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        to = place(size);
        if (!to)
            return size;
        job.held = to;
    }
    job.read = true;
    for (std::size_t done = 0; done < size;) {
        const int64_t n = plat::read(file.fd, to + done, size - done);
        if (n <= 0) {
            job.read_error = n < 0 ? plat::error() : -1;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace engine
