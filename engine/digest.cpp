// SPDX-License-Identifier: MIT
#include "engine/digest.h"

#include <cerrno>

// The Windows build has no library of it: the header holds all of it.
#ifdef _WIN32
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

namespace engine {

struct Digest::State {
    // Allocated by the library because the state needs a stricter alignment than plain new may
    // give.
    XXH3_state_t* xxh = XXH3_createState();
    ~State() { XXH3_freeState(xxh); }
};

Digest::Digest() : state_(std::make_unique<State>()) {
    // A newly created XXH3 state is not initialised, so it has to be reset before the first add().
    reset();
}

Digest::~Digest() = default;

void Digest::reset() {
    XXH3_128bits_reset(state_->xxh);
}

void Digest::add(const void* data, std::size_t length) {
    XXH3_128bits_update(state_->xxh, data, length);
}

// Taking the digest leaves the state as it is, so more bytes can be added afterwards.
DigestBytes Digest::value() const {
    const XXH128_hash_t hash = XXH3_128bits_digest(state_->xxh);
    XXH128_canonical_t canonical;
    // The hash is two integers in the machine's own byte order; the canonical form fixes that
    // order.
    XXH128_canonicalFromHash(&canonical, hash);
    DigestBytes out;
    for (std::size_t i = 0; i < DIGEST_SIZE; ++i)
        out[i] = canonical.digest[i];
    return out;
}

// On failure the digest may already hold part of the range, so the caller cannot simply repeat the
// call on it. An empty range succeeds without a read.
bool digest_file(Digest& digest, plat::fd_t file, int64_t from, int64_t to, unsigned char* buffer,
                 std::size_t buffer_size) {
    while (from < to) {
        const int64_t want = to - from < int64_t(buffer_size) ? to - from : int64_t(buffer_size);
        const int64_t n = plat::read_at(file, buffer, static_cast<std::size_t>(want), from);
        if (n <= 0) {
            // The end of the file came before `to`; such a read sets no error itself, so one is
            // supplied.
            if (n == 0)
                plat::set_error(EIO);
            return false;
        }
        digest.add(buffer, static_cast<std::size_t>(n));
        // Moves on by what was read, not by what was asked for, so a short read just leads to
        // another.
        from += n;
    }
    return true;
}

namespace {

// Also the step in which done_ moves: with 20 MiB to digest, it goes to 8, 16 and then 20 MiB.
constexpr int64_t PIECE = 8 << 20;
// The thread is woken for this much at least, or for the rest once the caller waits.
constexpr int64_t BATCH = 1 << 20;

} // namespace

DigestFollower::DigestFollower(plat::fd_t file) : file_(file), buffer_(256 * 1024) {
    thread_ = std::thread([this] { run(); });
}

// The notify lets a waiting thread see stop_; a busy one sees it after its current piece. Bytes
// not yet digested are dropped.
DigestFollower::~DigestFollower() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void DigestFollower::reach(int64_t end) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (end <= reach_)
            return;
        reach_ = end;
        // A busy thread needs no notify, as it tests reach_ again before it waits. Less than a
        // batch is left to add up until a later reach() or finish().
        if (!idle_ || reach_ - done_ < BATCH)
            return;
    }
    changed_.notify_all();
}

bool DigestFollower::finish(int64_t end, DigestBytes& out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (end > reach_)
            reach_ = end;
        // Lifts the batch minimum, so that a remainder below 1 MiB is digested too.
        finishing_ = true;
    }
    changed_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= end || error_ != 0; });
    if (error_ != 0) {
        // The failure happened on the other thread; its error is set again here for the caller to
        // read.
        plat::set_error(error_);
        return false;
    }
    out = digest_.value();
    return true;
}

void DigestFollower::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        idle_ = true;
        changed_.wait(lock, [&] {
            // After an error only a stop wakes the thread. The failed piece may be partly in the
            // digest, so it must not be tried again.
            return stop_ ||
                   (error_ == 0 && (reach_ - done_ >= BATCH || (finishing_ && reach_ > done_)));
        });
        idle_ = false;
        if (stop_)
            return;
        // A piece at a time, so that a stop does not wait for a whole file to be read.
        const int64_t from = done_, to = reach_ - done_ > PIECE ? done_ + PIECE : reach_;
        // Reading without the lock lets reach() return at once. Meanwhile digest_ and buffer_
        // belong to this thread alone.
        lock.unlock();
        const bool ok = digest_file(digest_, file_, from, to, buffer_.data(), buffer_.size());
        const int error = ok ? 0 : plat::error();
        lock.lock();
        if (ok)
            done_ = to;
        else
            error_ = error;
        changed_.notify_all();
    }
}

WritingThread::WritingThread(plat::fd_t file, int64_t kept)
    : file_(file), kept_(kept), ring_(BUFFERS * BUFFER) {
    thread_ = std::thread([this] { run(); });
}

// Buffers already handed over are still written before the thread ends, since run() returns only
// when none are left.
WritingThread::~WritingThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// filled_ and written_ only ever grow, and their difference is the number of buffers in use. With
// filled_ at 17 the slot is 17 % 16 = 1, which starts at byte 65536 of the ring. The thread does
// not touch the slot until filled() counts it, so the caller fills it without the lock.
unsigned char* WritingThread::room(std::size_t& size) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return filled_ - written_ < BUFFERS; });
    size = BUFFER;
    return &ring_[(filled_ % BUFFERS) * BUFFER];
}

void WritingThread::filled(std::size_t n) {
    // Nothing is handed over, and the next room() gives the same buffer again.
    if (n == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        length_[filled_ % BUFFERS] = n;
        ++filled_;
    }
    changed_.notify_all();
}

int WritingThread::write_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_error_;
}

void WritingThread::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return written_ == filled_; });
}

bool WritingThread::digest(DigestBytes& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_error_ != 0) {
        plat::set_error(read_error_);
        return false;
    }
    out = digest_.value();
    return true;
}

void WritingThread::run() {
    // The kept bytes come first in the file, so they enter the digest before any new buffer. Until
    // that is done the caller can fill all 16 buffers, 1 MiB, before room() makes it wait.
    if (kept_ > 0) {
        std::vector<unsigned char> buffer(BUFFER);
        const bool ok = digest_file(digest_, file_, 0, kept_, buffer.data(), buffer.size());
        const int error = ok ? 0 : plat::error();
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept for digest() to report; the new buffers are still written.
        read_error_ = error;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || written_ < filled_; });
        // The wait ended with nothing to write, so it was stop_ that ended it.
        if (written_ == filled_)
            return;
        const std::size_t slot = written_ % BUFFERS;
        const unsigned char* p = &ring_[slot * BUFFER];
        const std::size_t length = length_[slot];
        const bool failed = write_error_ != 0;
        // The slot stays reserved while the lock is free, because written_ does not count it yet
        // and room() will not give it out.
        lock.unlock();
        // After a failed write the rest is dropped: the file is told as failed.
        int error = 0;
        if (!failed) {
            error = plat::write_fully(file_, p, length);
            // Just written, so still in this core's cache.
            if (error == 0)
                digest_.add(p, length);
        }
        lock.lock();
        if (error != 0)
            write_error_ = error;
        // Counted after a failed write as well; otherwise room() and drain() would wait forever.
        ++written_;
        changed_.notify_all();
    }
}

} // namespace engine
