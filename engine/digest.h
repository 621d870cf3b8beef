// SPDX-License-Identifier: MIT
// The digest of a file's content that two Ferrik ends compare: XXH3 with 128 bits.
#pragma once

#include "engine/internal.h"

#include "engine/platform/platform.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

constexpr std::size_t DIGEST_SIZE = 16;
using DigestBytes = std::array<unsigned char, DIGEST_SIZE>;

class Digest {
  public:
    Digest();
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void reset();
    void add(const void* data, std::size_t length);
    // Big-endian, the same bytes at both ends whatever the machine.
    DigestBytes value() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Adds bytes [from, to) of the file, read through the buffer. False where they cannot be
// read (plat::error() tells) or the file is shorter.
bool digest_file(Digest& digest, plat::fd_t file, int64_t from, int64_t to, unsigned char* buffer,
                 std::size_t buffer_size);

// Below this a file's digest is taken in line. Above it a sent file's bytes pass by without
// a copy (sendfile) and a DigestFollower reads them back beside the transfer; a received one
// is written and digested on a WritingThread.
constexpr int64_t FOLLOW_SIZE = 4 << 20;

// Digests bytes [0, n) of a file on a thread of its own, as far as the caller says they are
// there, so that reading them back from the page cache costs the transfer a core, not time.
class DigestFollower {
  public:
    explicit DigestFollower(plat::fd_t file);
    ~DigestFollower();
    DigestFollower(const DigestFollower&) = delete;
    DigestFollower& operator=(const DigestFollower&) = delete;

    // Bytes [0, end) may be read.
    void reach(int64_t end);
    // Waits until [0, end) is digested. False where the file could not be read (plat::error()
    // tells).
    bool finish(int64_t end, DigestBytes& out);

  private:
    void run();

    plat::fd_t file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t reach_ = 0; // guarded by mutex_, as are the three below
    int64_t done_ = 0;
    int error_ = 0;
    bool stop_ = false;
    bool idle_ = false;      // the thread waits for more
    bool finishing_ = false; // the caller waits for the rest
    Digest digest_;          // the thread's until it has caught up with reach_
    std::vector<unsigned char> buffer_;
    std::thread thread_;
};

// A big received file written, and added to its digest, on a thread of its own: the
// transfer's thread takes the bytes from the channel into one of a few small buffers and goes
// on, and the digest reads what was just written while it is still in the cache. (Read back
// from the file, or taken on the transfer's thread, the digest cost more than the copy: a
// GiB took 1.3 times as long as a copy instead of 1.05.)
class WritingThread {
  public:
    // The file is written at its position; its bytes [0, kept) are there already and go into
    // the digest first, read back.
    WritingThread(plat::fd_t file, int64_t kept);
    ~WritingThread();
    WritingThread(const WritingThread&) = delete;
    WritingThread& operator=(const WritingThread&) = delete;

    // Room for the file's next bytes, `size` of them at most; waits while every buffer is
    // being written.
    unsigned char* room(std::size_t& size);
    // n bytes of that room are the file's next.
    void filled(std::size_t n);
    // Once a write failed nothing more is written; its errno (ENOSPC for a write of
    // nothing). 0: none so far.
    int write_error() const;
    // Waits until everything given is written.
    void drain();
    // After drain: the digest of the whole file; false where the part that was there could
    // not be read back (plat::error() tells).
    bool digest(DigestBytes& out);

  private:
    static constexpr std::size_t BUFFERS = 16;
    // Small enough for a buffer to be in the writing core's cache when it is digested.
    static constexpr std::size_t BUFFER = 64 * 1024;
    void run();

    plat::fd_t file_;
    int64_t kept_;
    std::vector<unsigned char> ring_;
    std::size_t length_[BUFFERS] = {};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t filled_ = 0, written_ = 0; // buffers; guarded by mutex_, as are the next three
    bool stop_ = false;
    int write_error_ = 0;
    int read_error_ = 0;
    Digest digest_; // the thread's until drain returns
    std::thread thread_;
};

} // namespace engine
