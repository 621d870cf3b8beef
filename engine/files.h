// SPDX-License-Identifier: MIT
// The pieces of sending and receiving one file or directory that both conversations share.
#pragma once

#include "engine/internal.h"

#include "engine/digest.h"
#include "engine/platform/platform.h"
#include "engine/read_ahead.h"
#include "engine/transfer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace engine {

// ---- names -----------------------------------------------------------------------------

// Strips trailing separators in place and returns the start of the last component.
char* base_name(char* path);

// The receiving end's rule for names from a peer; `any`: between two Ferrik ends whose
// receiving system holds any name but those that name no entry of their own.
bool acceptable_name(const char* name, bool any = false);
// Whether this end's system holds the names that the rule above declines for other peers
// ('\\', a drive prefix), which it tells a Ferrik sending end.
constexpr bool HOLDS_ANY_NAME =
#ifdef _WIN32
    false;
#else
    true;
#endif
// The ERROR line of a received name that the rule declines, naming it.
void report_declined_name(TransferState& t, const char* name, bool dir);

// ---- sending ---------------------------------------------------------------------------

// A directory being walked: its listing, whose handle is also the one its entries are
// opened through, and its identity, so that a link back to it is not entered.
struct Frame {
    plat::Listing listing;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t mode = 0; // its permission bits and time, which its end applies
    int64_t mtime = 0;
    plat::fd_t fd() const { return listing.fd(); }
};
// The directories on the path being walked, innermost last. A stack of our own rather than
// recursion, so no depth of tree can exhaust the thread's stack.
using Walk = std::vector<Frame>;

// Opens a directory to walk. On failure, false and plat::error() tell why, and `entering`
// whether it could be listed but not entered.
bool open_walk_dir(const Walk& walk, plat::fd_t at, const char* path, Frame& frame, bool& entering);

// Before any offer went out: offers the streamed conversation on a header that every peer
// declines, so that a name that other peers decline is known to travel or not before it
// is announced (tree.cpp).
void ask_peer_names(TransferState& t);

// What the sending end announces next.
struct Announcement {
    enum Kind { File, Dir, Up } kind = File;
    std::string name; // the base name, as it goes on the wire
    Fd file;          // File: the open file, its status in info
    plat::FileInfo info;
    // File: read already (the file is closed then), with what came of the reading: its
    // errno, or -1 when it came short.
    bool read = false;
    std::string content;
    int read_error = 0;
    Frame frame; // Dir: the listing, to walk once it is entered; Up: the left one's mode and time
};

// The walk of one listed item, one announcement at a time. What cannot be sent on the way
// is reported for t and passed over.
class Walker {
  public:
    // path: the item, relative to `at` unless absolute; trailing separators are removed in
    // place, and it must live as long as the walker. Once announced, the item's name joins
    // those announced so far in the transfer (t.sent_items).
    Walker(TransferState& t, plat::fd_t at, char* path)
        : t_(t), at_(at), path_(path), items_(t.sent_items) {}
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;
    // False once the item is done.
    bool next(Announcement& a);
    // An announced directory whose entries come next.
    void enter(Frame&& frame) { walk_.push_back(std::move(frame)); }

  private:
    // kind: the entry's type as its directory listed it, Unknown when not known. job: the
    // entry read ahead.
    bool look_at(plat::fd_t at, char* path, plat::Kind kind, Announcement& a,
                 ReadJob* job = nullptr);
    // In the streamed conversation, the innermost directory's next regular files go to the
    // readers, up to its next entry of another kind or its end.
    void read_ahead();
    // Whether the name arrives as itself, and as no other item or entry; else reported.
    bool name_travels(const char* name, bool item);

    TransferState& t_;
    plat::fd_t at_;
    char* path_; // the item itself until it has been looked at
    std::unordered_set<std::string>& items_;
    std::string own_name_; // of an item such as "." or "dir/..", which names no entry
    Walk walk_;
    std::string entry_;
    // Entries of the innermost directory listed ahead, in their order: a regular file with its
    // job, or the entry that stops the listing ahead (another kind, or the end: `end`).
    // Only the innermost directory has any: the one entry not a regular file comes last.
    struct Ahead {
        plat::Kind kind = plat::Kind::Unknown;
        std::string name;
        std::unique_ptr<ReadJob> job;
        bool end = false;
    };
    std::deque<Ahead> ahead_;
    std::vector<std::unique_ptr<ReadJob>> spare_;
    // Last, so that its threads are gone before the jobs they work on.
    std::unique_ptr<ReadAhead> reader_;
};

// The value field of a file's header: its time where it can travel, else 0.
int32_t wire_time(int64_t t);

// Opens a file only if it is a regular one, else reports it and gives an invalid handle.
// writing: an existing file, never through a link.
Fd open_regular(TransferState& t, plat::fd_t at, const char* path, bool writing,
                const std::string& shown, plat::FileInfo& info);
// The same, making name printable only for a report.
Fd open_regular(TransferState& t, plat::fd_t at, const char* path, bool writing, const char* name,
                plat::FileInfo& info);

// "--- Skipping file" for a file that is complete at the receiving end; counted.
void log_skipped_file(TransferState& t, const std::string& shown, int64_t size);

// A share of the open-descriptor limit for what a transfer holds of one kind: at most
// `most`, at least 1, so several kinds and the process's own fit beside each other.
std::size_t descriptor_share(std::size_t most);

// ---- receiving -------------------------------------------------------------------------

// Directory handles that the receiving end holds at most.
constexpr std::size_t MAX_HELD_DIRS = 256;

// What the local entry of an announced file's name asks for: skip it, or take the data from
// `offset` on, into a new file or after the part that is there.
struct FilePlan {
    // Its fields go widest first: a plan waits in every entry of the queue ahead.
    int64_t offset = 0;
    uint64_t dev = 0; // not create: the file that the answer was given for
    uint64_t ino = 0;
    // Larger here than the sent file (between two Ferrik ends): its size here, emptied before
    // the data comes from the start.
    int64_t larger = 0;
    // What was found, for a decision taken once the peer is known: its size (-1: none) and
    // modification time.
    int64_t found_size = -1;
    int64_t found_time = 0;
    int32_t value = 0; // the announced time
    bool accept = false;
    bool create = false; // no entry there: made exclusively
    bool verify = false; // complete in size: only its digest is compared (offset = size)
    // create, and small: written without a name, which it gets complete and with its times
    bool unnamed = false;
    // create, in a directory that this transfer made: no other file can be there nor come
    // there under this name, so the exclusive create is all the check it needs.
    bool fresh = false;
};
// Prints the skip line when the local file is complete, and the error line when the entry
// must not be written (a link, a file written earlier in this transfer).
FilePlan plan_file(TransferState& t, plat::fd_t dir, const char* name, int64_t size, int32_t value,
                   const std::string& shown);
// The start of an announced file in both conversations: the header's size checked (fatal
// when negative), the name's rule, then the plan for the entry of that name in the directory
// being received into. False: the answer is HDR_SKIP. declined: inside a declined directory.
bool plan_received_file(TransferState& t, const char* name, int64_t size, int32_t value,
                        bool declined, const std::string& shown, FilePlan& plan);
// The checks of open_planned that need no new file, for an answer that goes out before the
// file is made: false, after its "Cannot open file" line, where the open would fail.
// dir_writable: the caller knows already that new files can be made in dir.
bool probe_planned(TransferState& t, plat::fd_t dir, const char* name, const FilePlan& plan,
                   const std::string& shown, bool dir_writable = false);
// Opens the file as planned, locked against other transfers and placed at the offset; only
// the file that was answered for, and only while its size is still the offset. Reports
// "Cannot open file" and gives an invalid handle otherwise. A plan for an unnamed file
// that the system cannot make is changed to a named one.
// wire_mode: the permission bits that came with the data (wire_mode()), made so or given.
Fd open_planned(TransferState& t, plat::fd_t dir, const char* name, FilePlan& plan,
                const std::string& shown, int32_t wire_mode = 0, ReceivedDir* in = nullptr);
// The same in two halves, so that the first can run on any thread: the open, which says
// what came of it and touches nothing of the transfer, and its report on the transfer's
// thread ("Cannot open file", "Cannot set permissions", the file counted as written).
struct OpenedFile {
    int error = 0;                 // the open failed: why, unless refusal says
    const char* refusal = nullptr; // a reason of our own
    int mode_error = 0;            // opened, but its bits could not be set
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t links = 0;
    bool identified = true; // dev and ino are known
};
Fd open_planned_quietly(plat::fd_t dir, const char* name, FilePlan& plan, int32_t wire_mode,
                        uint32_t creation_mask, OpenedFile& opened);
// False when the file did not open.
// in: the file's directory in the streamed conversation.
bool report_opened(TransferState& t, const OpenedFile& opened, bool is_open,
                   const std::string& shown, ReceivedDir* in = nullptr);

// A stop or a cut while an unnamed file's data comes names it all the same: what came of it
// is a correct start, as a file written in place keeps it.
class NameWhatCame {
  public:
    NameWhatCame(const Fd& file, plat::fd_t dir, const char* name, const bool& unnamed)
        : file_(file), dir_(dir), name_(name), unnamed_(unnamed) {}
    ~NameWhatCame() {
        if (unnamed_ && file_.fd >= 0)
            plat::name_unnamed(file_.fd, dir_, name_);
    }
    NameWhatCame(const NameWhatCame&) = delete;
    NameWhatCame& operator=(const NameWhatCame&) = delete;

  private:
    const Fd& file_;
    plat::fd_t dir_;
    const char* name_;
    const bool& unnamed_;
};

// The value field of a streamed file's data or directory end: its permission bits, where the
// sending end's system has them.
constexpr int32_t MODE_KNOWN = 0x10000;
int32_t wire_mode(uint32_t mode);
// Gives a received file or directory the bits that came (masked by the creation mask);
// nothing where none came.
bool apply_mode(TransferState& t, plat::fd_t fd, int32_t wire);

// Where a received file's data goes. At the first failed write it reports and takes no
// more, so the rest is still read from the connection (both ends stay in step) and the file
// keeps a correct prefix for a later resume.
class FileWriter {
  public:
    FileWriter(TransferState& t, plat::fd_t fd, const std::string& shown)
        : t_(t), fd_(fd), shown_(shown) {}
    // What is written from here on is also added to the digest; `at`: the file's position.
    void digest_into(Digest* digest, int64_t at) {
        digest_ = digest;
        at_ = at;
    }
    // What comes from here on is written, and added to the digest, on that thread.
    void write_behind(WritingThread* behind) { behind_ = behind; }
    // Until what was given to that thread is written; a failed write is told now at last.
    void drain();
    bool failed() const { return failed_; }
    // For data with nowhere to go: read and dropped without a word.
    void discard() { failed_ = true; }
    void write(const unsigned char* p, int64_t length);
    // Whether `remaining` bytes are worth moving from socket to file without a copy, or go
    // to the writing thread.
    bool zero_copy(int64_t remaining) const;
    // Moves up to `length` bytes from the transfer's channel straight to the file (or into
    // the writing thread's room). Returns the count taken from the channel; 0 when it has
    // nothing now (non-blocking) or cannot do this (then zero_copy() turns false).
    int64_t splice_from(int64_t length);

  private:
    TransferState& t_;
    plat::fd_t fd_;
    const std::string& shown_;
    // A failed write of the writing thread, told once.
    void check_behind();
    int64_t receive_behind(int64_t length);

    bool failed_ = false;
    bool splice_works_ = true;
    Digest* digest_ = nullptr;
    WritingThread* behind_ = nullptr;
    int64_t at_ = 0;
};

// The end of a received file whose data all came: its times while it is still open (so a
// stop or an error that comes next leaves a complete file with its time), then its name if it
// has none yet, the progress display's end, then the close.
// keep: the handle is kept open there instead (for what the streamed conversation says of the
// file later). unnamed: FilePlan::unnamed, cleared once the file has its name.
void finish_received_file(TransferState& t, Fd& file, plat::fd_t dir, const char* name,
                          int32_t value, bool& unnamed, const FileWriter& writer,
                          const std::string& shown, Fd* keep = nullptr);

} // namespace engine
