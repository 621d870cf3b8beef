// SPDX-License-Identifier: MIT
// Where the receiving end is in the tree it rebuilds.
#pragma once

#include "engine/internal.h"

#include "engine/platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace engine {

using Fd = plat::Fd;

// Inodes, about 8 bytes each: a sorted run and a short unsorted tail merged into it when full.
class InodeRuns {
  public:
    bool count(uint64_t ino) const;
    void insert(uint64_t ino);

  private:
    static constexpr std::size_t TAIL = 256;
    std::vector<uint64_t> sorted_;
    std::vector<uint64_t> tail_;
};

// Files or directories by device and inode, about 8 bytes each.
class NodeSet {
  public:
    bool count(uint64_t dev, uint64_t ino) const;
    void insert(uint64_t dev, uint64_t ino);
    void clear() { devices_.clear(); }

  private:
    struct Device {
        uint64_t dev;
        InodeRuns inodes;
    };
    std::vector<Device> devices_;
};

// A directory that the receiving end entered. Its handle may be let go; it is then opened
// again from the nearest ancestor that holds one, never through a link, and only while it is
// still the directory that was entered.
struct ReceivedDir {
    std::shared_ptr<ReceivedDir> parent; // nullptr: the folder
    std::string name;
    uint64_t dev = 0;
    uint64_t ino = 0;
    std::size_t depth = 0; // 1 for an entry of the folder
    // Made by this transfer: every entry in it is this transfer's own.
    bool made = false;
    Fd handle;
    // Files announced in it whose data has not come yet; once the sender has left it and they
    // are in, it gets the time and mode that came with its end.
    std::size_t pending = 0;
    bool ended = false;
    int32_t end_time = 0;
    int32_t end_mode = 0;
    // Files with a single link written in it by this transfer, and directories made in it, on
    // its device: they can be named again only through it, so the record goes when it does.
    InodeRuns written;
    InodeRuns made_in;
    // Entered again after the transfer had left it (two names for one directory where the
    // system ignores case, or a peer that repeats itself): what was written in it is no longer
    // known, so any file found there may be one of this transfer.
    bool revisited = false;
};
using DirRef = std::shared_ptr<ReceivedDir>; // nullptr: the folder itself

// The directories entered and not yet left, and the handles held for them: a bounded number,
// whatever depth a peer announces. A file announced ahead keeps its directory known (DirRef)
// after the sender has left it.
class ReceivedTree {
  public:
    void begin(plat::fd_t folder, std::size_t held_most);
    void clear();
    const DirRef& current() const { return chain_.empty() ? folder_ref_ : chain_.back(); }
    // Makes and enters a directory of the current one; false (plat::error() tells why) where
    // it cannot be entered.
    // mode: of a directory made here. comes_back: the peer may enter a directory again after
    // leaving it (the one-answer conversation), so what was made is known for the transfer.
    bool enter(const char* name, uint32_t mode = 0777, bool comes_back = true);
    // Back to the parent; at the folder itself, nothing.
    void leave();
    // A handle of dir, valid until the next call; NO_FD (plat::error() set) where it cannot
    // be had.
    plat::fd_t fd(const DirRef& dir);

  private:
    bool on_chain(const ReceivedDir& d) const {
        return d.depth >= 1 && d.depth <= chain_.size() && chain_[d.depth - 1].get() == &d;
    }
    bool kept_on_chain(const ReceivedDir& d) const {
        return on_chain(d) && d.depth + held_most_ > chain_.size();
    }

    plat::fd_t folder_ = plat::CURRENT_DIR;
    std::size_t held_most_ = 1;
    std::vector<DirRef> chain_;
    DirRef folder_ref_;
    Fd scratch_; // the last directory opened again that is not kept
    // The directories made by this transfer that their parents do not keep, so that one
    // entered again is still known as made.
    NodeSet made_;
    // Directories that were there before the transfer and that it has left: few, 8 bytes
    // each. One made by the transfer needs none: its next create of a name there fails.
    NodeSet left_;
    DirRef scratch_of_;
};

} // namespace engine
