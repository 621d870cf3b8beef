// SPDX-License-Identifier: MIT
// What the sending end will send, counted alongside the transfer.
#pragma once

#include "engine/internal.h"

#include "engine/platform/platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace engine {

// Counts the files and bytes of the list on a thread of its own: names and sizes only, so it
// runs well ahead of the transfer, in the memory of a bounded number of listings.
class Counter {
  public:
    using Entry = std::function<std::optional<std::string>(std::size_t)>;
    using Stopped = std::function<bool()>;
    // entry and stopped are asked from the counting thread; folder must outlive the counter.
    Counter(Stopped stopped, Entry entry, plat::fd_t folder);
    ~Counter();
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    int64_t files() const { return files_.load(std::memory_order_relaxed); }
    int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // The count is whole; it never is where the tree was too deep to count.
    bool complete() const { return complete_.load(std::memory_order_acquire); }
    // The count has ended, complete or not.
    bool finished() const { return finished_.load(std::memory_order_acquire); }

  private:
    void run();
    void count_item(const std::string& path);
    void count_tree(plat::fd_t at, const char* path);
    bool stopping() const;

    Stopped stopped_;
    Entry entry_;
    plat::fd_t folder_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> complete_{false};
    std::atomic<bool> finished_{false};
    bool gave_up_ = false;
    std::atomic<int64_t> files_{0};
    std::atomic<int64_t> bytes_{0};
    std::thread thread_;
};

} // namespace engine
