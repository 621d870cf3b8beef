// SPDX-License-Identifier: MIT
#include "engine/counter.h"

#include <cstring>
#include <vector>

namespace engine {

namespace {

// Listings held open at once by the count; a deeper tree is not counted to its end.
constexpr std::size_t MAX_COUNT_DEPTH = 64;

struct Level {
    plat::Listing listing;
    uint64_t dev = 0, ino = 0;
};

} // namespace

// The thread starts in the body, once the initialisers have run, because run() uses stopped_,
// entry_ and folder_ at once.
Counter::Counter(Stopped stopped, Entry entry, plat::fd_t folder)
    : stopped_(std::move(stopped)), entry_(std::move(entry)), folder_(folder) {
    thread_ = std::thread([this] { run(); });
}

// The flag is set before the join, so a running count ends at its next check of stopping(),
// between two items or two directory entries.
Counter::~Counter() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

bool Counter::stopping() const {
    return stop_.load(std::memory_order_relaxed) || stopped_();
}

// Asks for items 0, 1, 2 and so on until entry_ gives none; without an entry_ the list is empty.
// complete_ is stored before finished_, so whoever sees finished() true also reads the final
// complete() and totals.
void Counter::run() {
    for (std::size_t index = 0; !stopping(); ++index) {
        std::optional<std::string> entry = entry_ ? entry_(index) : std::nullopt;
        if (!entry)
            break;
        count_item(*entry);
    }
    // Asked again because a stop also ends the loop above. Items that could not be examined do not
    // prevent a complete count.
    if (!stopping() && !gave_up_)
        complete_.store(true, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
}

void Counter::count_item(const std::string& item) {
    std::string path = item;
    // "photos//" becomes "photos", while "/" stays as it is.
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

// Depth first with a stack of its own: walk holds the directories open from the root of the item
// down to the current one.
void Counter::count_tree(plat::fd_t at, const char* path) {
    std::vector<Level> walk;
    auto enter = [&](plat::fd_t from, const char* name) {
        // With 64 levels open, a directory below them is passed over and the walk goes on, but the
        // count can no longer become complete.
        if (walk.size() >= MAX_COUNT_DEPTH) {
            gave_up_ = true;
            return;
        }
        plat::Fd dir(plat::open_listable(from, name));
        plat::FileInfo info;
        if (dir.fd < 0 || !plat::stat(dir.fd, info))
            return;
        // Only open ancestors are compared, so a directory reached by two separate routes is
        // counted twice.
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
        // Copied because enter() may grow walk and so move the listing that gave the entry.
        name = entry;
        const plat::fd_t dir = walk.back().listing.fd();
        plat::FileInfo info;
        if (kind == plat::Kind::Directory) {
            enter(dir, name.c_str());
            continue;
        }
        // Regular files need their size, and entries of another or unknown kind may turn out to be
        // directories.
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

} // namespace engine
