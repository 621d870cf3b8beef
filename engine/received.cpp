// SPDX-License-Identifier: MIT
#include "engine/received.h"

#include <algorithm>
#include <cerrno>

namespace engine {

namespace {

// A directory of `at` by name, only if it is a real directory and, when `d` is given, still
// the one that was entered there.
Fd open_dir(plat::fd_t at, const char* name, plat::FileInfo& info, const ReceivedDir* d) {
    Fd dir(plat::open_dir(at, name, false));
    if (dir.fd < 0)
        return dir;
    if (!plat::stat(dir.fd, info)) {
        dir.reset();
        return dir;
    }
    if (d && (info.dev != d->dev || info.ino != d->ino)) {
        plat::set_error(ESTALE);
        dir.reset();
    }
    return dir;
}

} // namespace

bool InodeRuns::count(uint64_t ino) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), ino) ||
           std::find(tail_.begin(), tail_.end(), ino) != tail_.end();
}

void InodeRuns::insert(uint64_t ino) {
    if (count(ino))
        return;
    tail_.push_back(ino);
    if (tail_.size() < TAIL)
        return;
    std::sort(tail_.begin(), tail_.end());
    const std::size_t middle = sorted_.size();
    sorted_.insert(sorted_.end(), tail_.begin(), tail_.end());
    std::inplace_merge(sorted_.begin(), sorted_.begin() + std::ptrdiff_t(middle), sorted_.end());
    tail_.clear();
}

bool NodeSet::count(uint64_t dev, uint64_t ino) const {
    for (const Device& d : devices_)
        if (d.dev == dev)
            return d.inodes.count(ino);
    return false;
}

void NodeSet::insert(uint64_t dev, uint64_t ino) {
    for (Device& d : devices_)
        if (d.dev == dev) {
            d.inodes.insert(ino);
            return;
        }
    devices_.push_back(Device{dev, {}});
    devices_.back().inodes.insert(ino);
}

void ReceivedTree::begin(plat::fd_t folder, std::size_t held_most) {
    clear();
    made_.clear();
    left_.clear();
    folder_ = folder;
    held_most_ = held_most > 0 ? held_most : 1;
}

void ReceivedTree::clear() {
    chain_.clear();
    scratch_.reset();
    scratch_of_.reset();
}

bool ReceivedTree::enter(const char* name, uint32_t mode, bool comes_back) {
    const DirRef parent = current();
    const plat::fd_t at = fd(parent);
    if (at == plat::NO_FD)
        return false;
    // A directory that is there already is entered and filled like a new one.
    const bool made = plat::make_dir(at, name, mode);
    if (!made && plat::error() != EEXIST)
        return false;
    plat::FileInfo info;
    Fd handle = open_dir(at, name, info, nullptr);
    // chdir needs the right to search a directory; entering through a handle keeps that rule,
    // so a directory that could not be entered before still cannot.
    if (handle.fd < 0 || !plat::may_enter(handle.fd))
        return false;
    auto d = std::make_shared<ReceivedDir>();
    d->parent = parent;
    d->name = name;
    d->dev = info.dev;
    d->ino = info.ino;
    if (!comes_back && parent && parent->dev == info.dev) {
        if (made)
            parent->made_in.insert(info.ino);
        d->made = made || parent->made_in.count(info.ino);
    } else {
        if (made)
            made_.insert(info.dev, info.ino);
        d->made = made || made_.count(info.dev, info.ino);
    }
    // Below a directory entered again, one not known as made here may be from the first visit.
    d->revisited = !comes_back && !d->made &&
                   ((parent && parent->revisited) || left_.count(info.dev, info.ino));
    d->depth = chain_.size() + 1;
    d->handle = std::move(handle);
    chain_.push_back(std::move(d));
    // Only the innermost levels keep theirs: those are where the next entries go.
    if (chain_.size() > held_most_)
        chain_[chain_.size() - 1 - held_most_]->handle.reset();
    return true;
}

void ReceivedTree::leave() {
    if (chain_.empty())
        return;
    // What is announced ahead in it opens it again; held, it would count against the limit.
    chain_.back()->handle.reset();
    if (!chain_.back()->made)
        left_.insert(chain_.back()->dev, chain_.back()->ino);
    chain_.pop_back();
}

plat::fd_t ReceivedTree::fd(const DirRef& dir) {
    if (!dir)
        return folder_;
    if (dir->handle.fd >= 0)
        return dir->handle.fd;
    if (scratch_of_ == dir)
        return scratch_.fd;
    // Down from the nearest ancestor that holds its handle, each level checked on the way.
    std::vector<ReceivedDir*> path;
    ReceivedDir* from = dir.get();
    for (; from && from->handle.fd < 0; from = from->parent.get())
        path.push_back(from);
    plat::fd_t at = from ? from->handle.fd : folder_;
    Fd passing;
    for (auto level = path.rbegin(); level != path.rend(); ++level) {
        ReceivedDir& d = **level;
        plat::FileInfo info;
        Fd next = open_dir(at, d.name.c_str(), info, &d);
        if (next.fd < 0)
            return plat::NO_FD;
        if (kept_on_chain(d)) {
            d.handle = std::move(next);
            at = d.handle.fd;
            passing.reset();
        } else {
            passing = std::move(next);
            at = passing.fd;
        }
    }
    if (dir->handle.fd >= 0)
        return dir->handle.fd;
    scratch_ = std::move(passing);
    scratch_of_ = dir;
    return scratch_.fd;
}

} // namespace engine
