// SPDX-License-Identifier: MIT
#include "engine/overall.h"

#include "engine/transfer.h"

#include <climits>
#include <cstring>
#include <vector>

namespace engine {

namespace {

// Listings held open at once by the count; a deeper tree is not counted to its end.
constexpr std::size_t MAX_COUNT_DEPTH = 64;
constexpr int64_t NOTIFY_NS = 250000000;
constexpr int64_t RATE_NS = 500000000;

struct Level {
    plat::Listing listing;
    uint64_t dev = 0, ino = 0;
};

} // namespace

Counter::Counter(const TransferState& t, Entry entry, plat::fd_t folder)
    : t_(t), entry_(std::move(entry)), folder_(folder) {
    thread_ = std::thread([this] { run(); });
}

Counter::~Counter() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

bool Counter::stopping() const {
    return stop_.load(std::memory_order_relaxed) || t_.stop_requested();
}

void Counter::run() {
    for (std::size_t index = 0; !stopping(); ++index) {
        std::optional<std::string> entry = entry_ ? entry_(index) : std::nullopt;
        if (!entry)
            break;
        count_item(*entry);
    }
    if (!stopping() && !gave_up_)
        complete_.store(true, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
}

void Counter::count_item(const std::string& item) {
    std::string path = item;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        path = "/";
    plat::FileInfo info;
    if (!plat::stat_at(folder_, path.c_str(), true, info))
        return;
    if (info.kind == plat::Kind::Regular) {
        files_.fetch_add(1, std::memory_order_relaxed);
        bytes_.fetch_add(info.size, std::memory_order_relaxed);
    } else if (info.kind == plat::Kind::Directory) {
        count_tree(folder_, path.c_str());
    }
}

void Counter::count_tree(plat::fd_t at, const char* path) {
    std::vector<Level> walk;
    auto enter = [&](plat::fd_t from, const char* name) {
        if (walk.size() >= MAX_COUNT_DEPTH) {
            gave_up_ = true;
            return;
        }
        plat::Fd dir(plat::open_listable(from, name));
        plat::FileInfo info;
        if (dir.fd < 0 || !plat::stat(dir.fd, info))
            return;
        for (const Level& l : walk)
            if (l.dev == info.dev && l.ino == info.ino)
                return; // a link back up: the walk does not enter it either
        Level level;
        level.listing = plat::Listing(dir.release());
        if (!level.listing.valid())
            return;
        level.dev = info.dev;
        level.ino = info.ino;
        walk.push_back(std::move(level));
    };
    enter(at, path);
    std::string name;
    while (!walk.empty() && !stopping()) {
        plat::Kind kind = plat::Kind::Unknown;
        uint64_t ino = 0;
        const char* entry = walk.back().listing.next(kind, ino);
        if (!entry) {
            walk.pop_back();
            continue;
        }
        if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0)
            continue;
        name = entry;
        const plat::fd_t dir = walk.back().listing.fd();
        plat::FileInfo info;
        if (kind == plat::Kind::Directory) {
            enter(dir, name.c_str());
            continue;
        }
        if (!plat::stat_at(dir, name.c_str(), true, info))
            continue;
        if (info.kind == plat::Kind::Regular) {
            files_.fetch_add(1, std::memory_order_relaxed);
            bytes_.fetch_add(info.size, std::memory_order_relaxed);
        } else if (info.kind == plat::Kind::Directory) {
            enter(dir, name.c_str());
        }
    }
}

namespace {

// Counts that a peer made up can sit at the ends of the range.
void add(int64_t& to, int64_t n) {
    if (__builtin_add_overflow(to, n, &to))
        to = n > 0 ? INT64_MAX : INT64_MIN;
}

} // namespace

void overall_file_ended(TransferState& t, int64_t bytes) {
    ++t.overall.files_done;
    add(t.overall.bytes_done, bytes);
    overall_notify(t, true);
}

void overall_add_bytes(TransferState& t, int64_t bytes) {
    add(t.overall.bytes_done, bytes);
    overall_notify(t, false);
}

void overall_file_again(TransferState& t, int64_t bytes) {
    --t.overall.files_done;
    add(t.overall.bytes_done, -bytes);
}

void overall_peer_totals(TransferState& t, int64_t files, int64_t bytes, bool complete) {
    OverallProgress& o = t.overall;
    // Whatever a peer says, a count is no less than nothing.
    files = files < 0 ? 0 : files;
    bytes = bytes < 0 ? 0 : bytes;
    o.files_counted = files;
    o.bytes_counted = bytes;
    if (complete) {
        o.files_total = files;
        o.bytes_total = bytes;
    }
    overall_notify(t, complete);
}

void overall_notify(TransferState& t, bool now) {
    if (!t.overall_hook)
        return;
    const int64_t ns = plat::monotonic_ns();
    if (!now && ns - t.overall_shown_ns < NOTIFY_NS)
        return;
    t.overall_shown_ns = ns;
    OverallProgress& o = t.overall;
    if (t.counter) {
        o.files_counted = t.counter->files();
        o.bytes_counted = t.counter->bytes();
        if (t.counter->complete()) {
            o.files_total = o.files_counted;
            o.bytes_total = o.bytes_counted;
        }
    }
    if (t.rate_mark_ns == 0) {
        t.rate_mark_ns = ns;
        t.rate_mark_bytes = o.bytes_done;
    } else if (ns - t.rate_mark_ns >= RATE_NS ||
               // A transfer shorter than the window still ends with its rate.
               (o.rate == 0 && ns - t.rate_mark_ns >= RATE_NS / 10)) {
        const double lately =
            double(o.bytes_done - t.rate_mark_bytes) * 1e9 / double(ns - t.rate_mark_ns);
        o.rate = o.rate > 0 ? 0.6 * o.rate + 0.4 * lately : lately;
        if (o.rate < 0)
            o.rate = 0;
        t.rate_mark_ns = ns;
        t.rate_mark_bytes = o.bytes_done;
    }
    o.seconds_left = -1;
    if (o.bytes_total >= 0 && o.rate > 0) {
        const double left = double(o.bytes_total - o.bytes_done) / o.rate;
        o.seconds_left = left < 0 ? 0 : left > 1e12 ? int64_t(1e12) : int64_t(left + 0.5);
    }
    t.overall_hook(o);
}

} // namespace engine
