// SPDX-License-Identifier: MIT
#include "engine/received.h"

#include "engine/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace engine {

namespace {

#ifdef O_PATH
constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// A directory of `at` by name, only if it is a real directory and, when `d` is given, still
// the one that was entered there.
Fd open_dir(int at, const char* name, struct stat& st, const ReceivedDir* d) {
    Fd dir(::openat(at, name, DIR_FLAGS));
    if (dir.fd < 0)
        return dir;
    if (fstat(dir.fd, &st) < 0) {
        dir.reset();
        return dir;
    }
    if (d && (st.st_dev != d->dev || st.st_ino != d->ino)) {
        errno = ESTALE;
        dir.reset();
    }
    return dir;
}

} // namespace

bool may_enter(int dir_fd) {
    return faccessat(dir_fd, ".", X_OK, AT_EACCESS) == 0;
}

void ReceivedTree::begin(int folder, std::size_t held_most) {
    clear();
    folder_ = folder;
    held_most_ = held_most > 0 ? held_most : 1;
}

void ReceivedTree::clear() {
    chain_.clear();
    scratch_.reset();
    scratch_of_.reset();
}

bool ReceivedTree::enter(TransferState& t, const char* name, const std::string& shown) {
    const DirRef parent = current();
    const int at = fd(parent);
    if (at == -1) {
        report_error(t, "Cannot change to dir '%s'", shown.c_str());
        return false;
    }
    // A directory that is there already is entered and filled like a new one.
    if (::mkdirat(at, name, 0777) < 0 && errno != EEXIST) {
        report_error(t, "Cannot change to dir '%s'", shown.c_str());
        return false;
    }
    struct stat st;
    Fd handle = open_dir(at, name, st, nullptr);
    if (handle.fd < 0 || !may_enter(handle.fd)) {
        report_error(t, "Cannot change to dir '%s'", shown.c_str());
        return false;
    }
    auto d = std::make_shared<ReceivedDir>();
    d->parent = parent;
    d->name = name;
    d->dev = st.st_dev;
    d->ino = st.st_ino;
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
    chain_.pop_back();
}

int ReceivedTree::fd(const DirRef& dir) {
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
    int at = from ? from->handle.fd : folder_;
    Fd passing;
    for (auto level = path.rbegin(); level != path.rend(); ++level) {
        ReceivedDir& d = **level;
        struct stat st;
        Fd next = open_dir(at, d.name.c_str(), st, &d);
        if (next.fd < 0)
            return -1;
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
