// SPDX-License-Identifier: MIT
#include "engine/files.h"

#include "engine/errors.h"
#include "engine/log.h"
#include "engine/overall.h"
#include "engine/progress.h"
#include "engine/protocol.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace engine {

namespace {

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    // A name may hold any other byte, a backslash included.
    return c == '/';
#endif
}

} // namespace

char* base_name(char* path) {
    std::size_t n = std::strlen(path);
    while (n > 0 && is_separator(path[n - 1]))
        path[--n] = '\0';
    char* last = path;
    for (char* p = path; *p; ++p)
        if (is_separator(*p))
            last = p + 1;
    return last;
}

bool acceptable_name(const char* name, bool any) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    if (std::strchr(name, '/'))
        return false;
    if (any)
        return true;
    if (std::strchr(name, '\\'))
        return false;
    bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    return !(letter && name[1] == ':');
}

void report_declined_name(TransferState& t, const char* name, bool dir) {
    report_error_text(t, "Declined name: empty, '.', '..', a separator or a drive prefix",
                      dir ? "Cannot change to dir '%s'" : "Cannot open file '%s'",
                      printable_name(name).c_str());
}

namespace {

// Below this a file's data is cheaper copied than spliced.
constexpr int64_t SPLICE_THRESHOLD = 4 * int64_t(BLOCK_SIZE);

bool on_walk(const Walk& walk, const plat::FileInfo& info) {
    for (const Frame& f : walk)
        if (f.dev == info.dev && f.ino == info.ino)
            return true;
    return false;
}

} // namespace

bool open_walk_dir(const Walk& walk, plat::fd_t at, const char* path, Frame& frame,
                   bool& entering) {
    entering = false;
    Fd dir(plat::open_listable(at, path));
    plat::FileInfo info;
    if (dir.fd < 0 || !plat::stat(dir.fd, info))
        return false;
    entering = true;
    if (on_walk(walk, info)) {
        plat::set_error(ELOOP);
        return false;
    }
    if (!plat::may_enter(dir.fd))
        return false;
    entering = false;
    frame.listing = plat::Listing(dir.release());
    if (!frame.listing.valid())
        return false;
    frame.dev = info.dev;
    frame.ino = info.ino;
    frame.mode = info.mode;
    frame.mtime = info.mtime.sec;
    return true;
}

namespace {

// Files listed ahead at most, and the bytes of their content that wait; a file up to
// READ_WHOLE is read, a larger one only looked at.
constexpr std::size_t AHEAD_FILES = 256;
constexpr std::size_t AHEAD_BYTES = 128 << 10;
constexpr int64_t READ_WHOLE = 64 * 1024;

bool is_dot_entry(const char* entry) {
    return std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0;
}

} // namespace

void Walker::read_ahead() {
    // Under a rate limit no more is read ahead than the sending end holds already.
    if (!t_.streaming || walk_.empty() || t_.progress.rate_limit > 0)
        return;
    // In batches, so that the readers wake once for many files.
    if (!ahead_.empty() && (ahead_.size() > AHEAD_FILES / 2 || ahead_.back().end ||
                            ahead_.back().kind != plat::Kind::Regular))
        return;
    std::vector<ReadJob*> batch;
    Frame& frame = walk_.back();
    while (ahead_.size() < AHEAD_FILES) {
        Ahead entry;
        uint64_t ino = 0;
        const char* name = frame.listing.next(entry.kind, ino);
        if (!name) {
            entry.end = true;
            ahead_.push_back(std::move(entry));
            break;
        }
        if (is_dot_entry(name))
            continue;
        if (entry.kind != plat::Kind::Regular) {
            entry.name = name;
            ahead_.push_back(std::move(entry));
            break;
        }
        if (spare_.empty()) {
            entry.job = std::make_unique<ReadJob>();
        } else {
            entry.job = std::move(spare_.back());
            spare_.pop_back();
        }
        ReadJob& job = *entry.job;
        job.dir = frame.fd();
        job.name = name;
        batch.push_back(&job);
        ahead_.push_back(std::move(entry));
    }
    if (batch.empty())
        return;
    if (!reader_)
        reader_ = std::make_unique<ReadAhead>(READ_WHOLE, AHEAD_BYTES);
    reader_->submit(batch);
}

bool Walker::next(Announcement& a) {
    for (;;) {
        if (path_) {
            char* path = std::exchange(path_, nullptr);
            if (look_at(at_, path, plat::Kind::Unknown, a))
                return true;
            continue;
        }
        if (walk_.empty())
            return false;
        read_ahead();
        plat::Kind kind = plat::Kind::Unknown;
        std::unique_ptr<ReadJob> job;
        bool end = false;
        if (!ahead_.empty()) {
            Ahead& front = ahead_.front();
            kind = front.kind;
            end = front.end;
            job = std::move(front.job);
            if (job) // its name is the readers' until it is taken
                reader_->take(*job, [this](std::size_t i) {
                    return i + 1 < ahead_.size() ? ahead_[i + 1].job.get() : nullptr;
                });
            entry_.swap(job ? job->name : front.name);
            ahead_.pop_front();
        } else {
            uint64_t ino = 0;
            const char* entry = walk_.back().listing.next(kind, ino);
            end = !entry;
            if (entry) {
                if (is_dot_entry(entry))
                    continue;
                entry_ = entry;
            }
        }
        if (end) {
            a.info.mode = walk_.back().mode;
            a.info.mtime.sec = walk_.back().mtime;
            walk_.pop_back();
            a.kind = Announcement::Up;
            return true;
        }
        if (!job) {
            if (look_at(walk_.back().fd(), entry_.data(), kind, a))
                return true;
            continue;
        }
        const bool announced = look_at(walk_.back().fd(), entry_.data(), kind, a, job.get());
        job->clear();
        if (spare_.size() < AHEAD_FILES)
            spare_.push_back(std::move(job));
        if (announced)
            return true;
    }
}

bool Walker::name_travels(const char* name, bool item) {
    // What the receiving end would decline is refused here, aloud, rather than skipped there
    // with the line that means "complete".
    const char* why = nullptr;
    const bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    const std::size_t length = std::strlen(name);
    const bool backslash = std::strchr(name, '\\') != nullptr;
    const bool drive = letter && name[1] == ':';
    const bool long_name = length > std::size_t(HeaderBlock::NAME_FIELD);
    if (length == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        why = "It names no entry of its own";
    } else if (backslash || drive || long_name) {
        // Only a Ferrik end that said it can takes these; before the offer, it is asked.
        ask_peer_names(t_);
        const bool ours = t_.streaming && t_.peer_extras;
        if (long_name && !(ours && t_.peer_long)) {
            const std::string shown = printable_name(name);
            plat::set_error(ENAMETOOLONG);
            report_error(t_, "Cannot send '%s'", shown.c_str());
            return false;
        }
        if (backslash && !(ours && t_.peer_any_name))
            why = "The receiving end refuses a name with '\\'";
        else if (drive && !(ours && t_.peer_any_name))
            why = "The receiving end refuses a name that begins with a drive letter";
    }
    if (!why && item && items_.count(name))
        why = "It has the name of an earlier item";
    if (why) {
        report_error_text(t_, why, "Cannot send '%s'", printable_name(name).c_str());
        return false;
    }
    if (item)
        items_.insert(name);
    return true;
}

bool Walker::look_at(plat::fd_t at, char* path, plat::Kind kind, Announcement& a, ReadJob* job) {
    const bool item = walk_.empty();
    char* name = base_name(path);
    // "." or "dir/.." is the directory it names, under that directory's own name.
    if (item && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || !*name) &&
        plat::directory_name(at, *path ? path : "/", own_name_))
        name = own_name_.data();
    // Made printable only for a report, most entries having none.
    std::string shown_made;
    auto shown = [&]() -> const std::string& {
        if (shown_made.empty()) {
            const int error = plat::error();
            shown_made = printable_name(name);
            plat::set_error(error);
        }
        return shown_made;
    };
    // What the listing tells needs no status of its own: the open checks it anyway.
    if (kind == plat::Kind::Regular || kind == plat::Kind::Directory) {
        a.info.kind = kind;
    } else if (!plat::stat_at(at, *path ? path : "/", true, a.info)) {
        report_error(t_, "Cannot stat item '%s'", shown().c_str());
        return false;
    }
    if (a.info.kind == plat::Kind::Directory) {
        bool entering = false;
        if (!open_walk_dir(walk_, at, *path ? path : "/", a.frame, entering)) {
            report_error(t_, entering ? "Cannot change to dir '%s'" : "Cannot open dir '%s'",
                         shown().c_str());
            return false;
        }
        if (!name_travels(name, item))
            return false;
        a.kind = Announcement::Dir;
        a.name = name;
        return true;
    }
    if (a.info.kind != plat::Kind::Regular) {
        report_error_text(t_, "Not a regular file", "Cannot open file '%s'", shown().c_str());
        return false;
    }
    a.read = false;
    a.content.clear();
    a.read_error = 0;
    if (!job || !(job->read || job->open_error != 0 || job->not_regular)) {
        a.file = open_regular(t_, at, path, false, name, a.info);
        if (a.file.fd < 0)
            return false;
    } else if (job->open_error != 0) {
        plat::set_error(job->open_error);
        report_error(t_, "Cannot open file '%s'", shown().c_str());
        return false;
    } else if (job->not_regular) {
        report_error_text(t_, "Not a regular file", "Cannot open file '%s'", shown().c_str());
        return false;
    } else {
        a.info = job->info;
        a.read = job->read;
        a.content = std::move(job->content);
        a.read_error = job->read_error;
    }
    if (a.info.size > MAX_WIRE_SIZE) {
        plat::set_error(EFBIG);
        report_error(t_, "Cannot open file '%s'", shown().c_str());
        a.file.reset();
        return false;
    }
    if (!name_travels(name, item)) {
        a.file.reset();
        a.read = false;
        a.content.clear();
        return false;
    }
    if (a.info.size > 4 * BLOCK_SIZE)
        plat::advise_sequential(a.file.fd);
    a.kind = Announcement::File;
    a.name = name;
    return true;
}

int32_t wire_time(int64_t t) {
    // Outside 1 .. 2^31 - 1 a time cannot travel: 0 tells the receiver to leave it alone.
    if (t < 1 || t > INT32_MAX)
        return 0;
    return static_cast<int32_t>(t);
}

// Non-blocking, so that a FIFO of that name (also one swapped in after a status was read)
// cannot hang the open, where no stop reaches; regular files ignore the flag.
namespace {

// shown, or else name made printable (its error kept) for a report.
Fd open_regular_as(TransferState& t, plat::fd_t at, const char* path, bool writing,
                   const std::string* shown, const char* name, plat::FileInfo& info) {
    std::string made;
    auto text = [&]() {
        if (!shown) {
            const int error = plat::error();
            made = printable_name(name);
            plat::set_error(error);
            shown = &made;
        }
        return shown->c_str();
    };
    Fd file(writing ? plat::open_write(at, path, false) : plat::open_read(at, path));
    if (file.fd < 0) {
        report_error(t, "Cannot open file '%s'", text());
        return file;
    }
    if (!plat::stat(file.fd, info) || info.kind != plat::Kind::Regular) {
        report_error_text(t, "Not a regular file", "Cannot open file '%s'", text());
        file.reset();
    }
    return file;
}

} // namespace

Fd open_regular(TransferState& t, plat::fd_t at, const char* path, bool writing,
                const std::string& shown, plat::FileInfo& info) {
    return open_regular_as(t, at, path, writing, &shown, nullptr, info);
}

Fd open_regular(TransferState& t, plat::fd_t at, const char* path, bool writing, const char* name,
                plat::FileInfo& info) {
    return open_regular_as(t, at, path, writing, nullptr, name, info);
}

void log_skipped_file(TransferState& t, const std::string& shown, int64_t size) {
    log_line(t, "--- Skipping file '%s'\n", shown.c_str());
    ++t.files_skipped;
    overall_file_ended(t, size);
}

std::size_t descriptor_share(std::size_t most) {
    const std::size_t limit = plat::open_files_limit();
    if (limit == SIZE_MAX)
        return most;
    const std::size_t share = limit / 8;
    return share < 1 ? 1 : share > most ? most : share;
}

namespace {

// A header that announces a negative size ends the transfer: no file can be made of it.
void check_announced_size(TransferState& t, int64_t size, const std::string& shown) {
    if (size >= 0)
        return;
    plat::set_error(EPROTO);
    fatal_error_text(t, "Negative announced size", "Invalid file header for '%s' (size %lld)",
                     shown.c_str(), static_cast<long long>(size));
}

// The access time of a file whose data is being written in place: a write leaves it alone,
// so a file found complete in size with it was cut off between its last byte and its times.
// It lies ahead of the file's other times, for a read moves an access time that is behind
// them or old (relatime, NTFS), and someone may well read a file that a kill left. 100 ns:
// the finest that every system keeps.
constexpr int64_t WRITING_MARK_AHEAD = int64_t(1) << 31;
constexpr long WRITING_MARK_NS = 100;

plat::Time writing_mark(int32_t value) {
    return {value + WRITING_MARK_AHEAD, WRITING_MARK_NS};
}

bool marked_as_writing(const plat::FileInfo& info, int32_t value) {
    return info.atime.sec == writing_mark(value).sec && info.atime.nsec == WRITING_MARK_NS &&
           info.mtime.sec != value;
}

// A new file up to this size is written without a name and named once complete with its
// times: a kill in between its last byte and its times then leaves nothing that looks
// complete. Larger ones are written in place, for a kill must leave the part that came.
constexpr int64_t UNNAMED_MOST = BLOCK_SIZE;

} // namespace

FilePlan plan_file(TransferState& t, plat::fd_t dir, const char* name, int64_t size, int32_t value,
                   const std::string& shown) {
    FilePlan plan;
    plan.value = value;
    plat::FileInfo info;
    // The entry itself first: most names are new, and one call tells that.
    if (dir == plat::NO_FD || !plat::stat_at(dir, name, false, info)) {
        // A name longer than this system takes can be made no more than it can be found.
        if (dir == plat::NO_FD || plat::error() == ENAMETOOLONG) {
            report_error(t, "Cannot open file '%s'", shown.c_str());
            return plan;
        }
        plan.accept = true;
        plan.create = true;
        plan.unnamed = size <= UNNAMED_MOST;
        return plan;
    }
    if (info.kind == plat::Kind::Link) {
        // Whoever made it, a link must not carry the data out of the folder.
        plat::set_error(ELOOP);
        report_error(t, "Cannot open file '%s'", shown.c_str());
        return plan;
    }
    if (info.kind == plat::Kind::Regular &&
        t.written.count({info.dev, info.ino}, t.streaming ? t.received.current().get() : nullptr)) {
        report_error_text(t, "The name came twice in this transfer", "Cannot open file '%s'",
                          shown.c_str());
        return plan;
    }
    if (info.kind == plat::Kind::Directory) {
        // Whatever its size, a directory is no copy of the file, complete or not.
        plat::set_error(EISDIR);
        report_error(t, "Cannot open file '%s'", shown.c_str());
        return plan;
    }
    plan.dev = info.dev;
    plan.ino = info.ino;
    plan.found_size = info.size;
    plan.found_time = info.mtime.sec;
    const bool regular = info.kind == plat::Kind::Regular;
    // Between two Ferrik ends a file is the same when size and time agree; the digest decides
    // where only the size does, and a larger copy cannot be the sent file.
    const bool same_time = value > 0 && info.mtime.sec == value;
    // Written here up to its last byte for this very time, and cut off before its times.
    const bool marked = regular && info.size == size && value > 0 && marked_as_writing(info, value);
    if (marked) {
        plat::set_times_at(dir, name, {value, 0}, {value, 0});
        log_skipped_file(t, shown, size);
    } else if (t.extras && regular && info.size > size) {
        log_line(t,
                 "--- '%s' is larger here than the sent file: receiving it again from its start\n",
                 shown.c_str());
        plan.accept = true;
        plan.larger = info.size;
    } else if (t.extras && regular && info.size == size && size > 0 && (t.checksum || !same_time)) {
        plan.accept = true;
        plan.offset = size;
        plan.verify = true;
    } else if (info.size == 0 && size > 0) {
        plan.accept = true;
    } else if (info.size < size) {
        plan.accept = true;
        plan.offset = info.size;
    } else if (t.checksum && regular && info.size == size && size > 0) {
        // Equal in size, and only equal digests make it complete.
        plan.accept = true;
        plan.offset = size;
        plan.verify = true;
    } else {
        // An empty copy of another time is the same file all the same.
        if (t.extras && regular && info.size == size && value > 0 && !same_time)
            plat::set_times_at(dir, name, {value, 0}, {value, 0});
        log_skipped_file(t, shown, size);
    }
    return plan;
}

bool plan_received_file(TransferState& t, const char* name, int64_t size, int32_t value,
                        bool declined, const std::string& shown, FilePlan& plan) {
    check_announced_size(t, size, shown);
    if (declined)
        return false;
    if (!acceptable_name(name, t.extras && HOLDS_ANY_NAME)) {
        report_declined_name(t, name, false);
        return false;
    }
    // A name this system cannot hold makes nothing at all, not even a look at the disk.
    if (!plat::name_holdable(name)) {
        report_error(t, "Cannot open file '%s'", shown.c_str());
        return false;
    }
    // Nothing to look at where this transfer made the directory: the create tells the rest.
    const DirRef& here = t.received.current();
    if (t.streaming && here && here->made && t.receive_dir() != plat::NO_FD) {
        plan.accept = plan.create = plan.fresh = true;
        plan.value = value;
        return true;
    }
    plan = plan_file(t, t.receive_dir(), name, size, value, shown);
    return plan.accept;
}

bool probe_planned(TransferState& t, plat::fd_t dir, const char* name, const FilePlan& plan,
                   const std::string& shown, bool dir_writable) {
    if (!plan.create) {
        plat::FileInfo info;
        Fd file = open_regular(t, dir, name, true, shown, info);
        if (file.fd < 0)
            return false;
        // A file that another transfer writes is refused now, as the one-answer conversation
        // refuses it, not once its data comes; the close lets the lock go again.
        bool busy = false;
        if (!plat::try_lock(file.fd, busy) && busy) {
            report_error_text(t, "Being written by another transfer", "Cannot open file '%s'",
                              shown.c_str());
            return false;
        }
        return true;
    }
    if (dir_writable || plat::may_create_in(dir))
        return true;
    report_error(t, "Cannot open file '%s'", shown.c_str());
    return false;
}

Fd open_planned_quietly(plat::fd_t dir, const char* name, FilePlan& plan, int32_t wire_mode,
                        uint32_t creation_mask, OpenedFile& opened) {
    opened = OpenedFile();
    // Never through a link; a new file only where nothing is, not even a dangling link.
    // A new file is made with the bits that came, so most files need no change of mode.
    const bool moded = (wire_mode & MODE_KNOWN) && plat::HAS_MODES;
    const uint32_t mode = static_cast<uint32_t>(wire_mode) & 0777;
    Fd file;
    if (plan.unnamed)
        file.reset(plat::open_unnamed(dir, moded ? mode : 0666));
    if (file.fd < 0) {
        plan.unnamed = false;
        file.reset(plat::open_write(dir, name, plan.create, moded ? mode : 0666));
    }
    if (file.fd < 0) {
        opened.error = plat::error();
        return file;
    }
    plat::FileInfo info;
    bool busy = false;
    if (!plat::try_lock(file.fd, busy)) {
        if (busy)
            opened.refusal = "Being written by another transfer";
    } else if (plan.fresh) {
        // Made by this open in a directory of this transfer: a new regular file, empty, that
        // no later announcement can name again (the next create there fails).
        if (plan.value > 0 && !plan.unnamed)
            plat::set_times(file.fd, writing_mark(plan.value), {0, plat::OMIT_NSEC});
        opened.identified = false;
        return file;
    } else if (!plat::stat(file.fd, info)) {
        // plat::error() tells
    } else if (info.kind != plat::Kind::Regular) {
        opened.refusal = "Not a regular file";
    } else if (!plan.create && (info.dev != plan.dev || info.ino != plan.ino)) {
        opened.refusal = "Replaced since it was answered for";
    } else if (info.size != (plan.larger > 0 ? plan.larger : plan.offset)) {
        // Whatever it has become since, the data that comes belongs at the offset answered.
        opened.refusal = "Changed size since it was answered for";
    } else if (plan.larger > 0 && !plat::truncate(file.fd, 0)) {
        // plat::error() tells
    } else if (plan.offset > 0 && !plat::seek(file.fd, plan.offset)) {
        // plat::error() tells
    } else {
        const uint32_t wanted = mode & ~creation_mask;
        if (moded && !plan.create && info.mode != wanted && !plat::set_mode(file.fd, wanted))
            opened.mode_error = plat::error();
        if (plan.value > 0 && !plan.verify && !plan.unnamed)
            plat::set_times(file.fd, writing_mark(plan.value), {0, plat::OMIT_NSEC});
        opened.dev = info.dev;
        opened.ino = info.ino;
        opened.links = info.links;
        return file;
    }
    opened.error = plat::error();
    file.reset();
    return file;
}

bool report_opened(TransferState& t, const OpenedFile& opened, bool is_open,
                   const std::string& shown, ReceivedDir* in) {
    if (!is_open) {
        plat::set_error(opened.error);
        if (opened.refusal)
            report_error_text(t, opened.refusal, "Cannot open file '%s'", shown.c_str());
        else
            report_error(t, "Cannot open file '%s'", shown.c_str());
        return false;
    }
    if (opened.mode_error) {
        plat::set_error(opened.mode_error);
        report_error(t, "Cannot set permissions on '%s'", shown.c_str());
    }
    if (opened.identified)
        t.written.insert({opened.dev, opened.ino}, opened.links, in);
    return true;
}

Fd open_planned(TransferState& t, plat::fd_t dir, const char* name, FilePlan& plan,
                const std::string& shown, int32_t wire_mode, ReceivedDir* in) {
    if (dir == plat::NO_FD) {
        report_error(t, "Cannot open file '%s'", shown.c_str());
        return Fd();
    }
    OpenedFile opened;
    Fd file = open_planned_quietly(dir, name, plan, wire_mode, t.creation_mask, opened);
    report_opened(t, opened, file.fd >= 0, shown, in);
    return file;
}

int32_t wire_mode(uint32_t mode) {
    // Never set-id or sticky: only read, write and execute travel.
    return plat::HAS_MODES ? MODE_KNOWN | static_cast<int32_t>(mode & 0777) : 0;
}

bool apply_mode(TransferState& t, plat::fd_t fd, int32_t wire) {
    if (!(wire & MODE_KNOWN) || !plat::HAS_MODES)
        return true;
    return plat::set_mode(fd, static_cast<uint32_t>(wire) & 0777 & ~t.creation_mask);
}

void FileWriter::write(const unsigned char* p, int64_t length) {
    if (behind_) {
        while (length > 0) {
            check_behind();
            if (failed_)
                return;
            std::size_t room = 0;
            unsigned char* to = behind_->room(room);
            const std::size_t n =
                length < static_cast<int64_t>(room) ? static_cast<std::size_t>(length) : room;
            std::memcpy(to, p, n);
            behind_->filled(n);
            p += n;
            length -= static_cast<int64_t>(n);
        }
        return;
    }
    if (digest_ && !failed_) {
        digest_->add(p, static_cast<std::size_t>(length));
        at_ += length;
    }
    if (failed_ || length <= 0)
        return;
    if (const int error = plat::write_fully(fd_, p, static_cast<std::size_t>(length))) {
        plat::set_error(error);
        report_error(t_, "Cannot write file '%s'", shown_.c_str());
        failed_ = true;
    }
}

void FileWriter::check_behind() {
    if (failed_ || !behind_)
        return;
    if (const int error = behind_->write_error()) {
        plat::set_error(error);
        report_error(t_, "Cannot write file '%s'", shown_.c_str());
        failed_ = true;
    }
}

void FileWriter::drain() {
    if (!behind_)
        return;
    behind_->drain();
    check_behind();
}

bool FileWriter::zero_copy(int64_t remaining) const {
    // A rate limit paces block by block; a spliced chunk would be one long burst.
    if (failed_ || t_.progress.rate_limit > 0)
        return false;
    if (behind_)
        return true;
    return splice_works_ && remaining >= SPLICE_THRESHOLD && t_.channel->zero_copy();
}

int64_t FileWriter::receive_behind(int64_t length) {
    check_behind();
    if (failed_)
        return 0; // the rest is read and dropped by the caller's own receive
    std::size_t room = 0;
    unsigned char* to = behind_->room(room);
    const std::size_t want =
        length < static_cast<int64_t>(room) ? static_cast<std::size_t>(length) : room;
    plat::Io io = t_.channel->receive(to, want, false);
    if (io.status == plat::Io::WouldBlock)
        return 0;
    if (!io.done())
        receive_failed(t_, io);
    behind_->filled(static_cast<std::size_t>(io.count));
    return io.count;
}

int64_t FileWriter::splice_from(int64_t length) {
    if (behind_)
        return receive_behind(length);
    bool refused = false;
    plat::Io io = t_.channel->receive_file(fd_, static_cast<std::size_t>(length), t_.buffer,
                                           BLOCK_SIZE, refused);
    if (io.status == plat::Io::WouldBlock)
        return 0;
    if (io.status == plat::Io::Failed && (plat::error() == EINVAL || plat::error() == ENOSYS)) {
        splice_works_ = false; // a socket or file system that cannot: copy instead
        return 0;
    }
    if (!io.done())
        receive_failed(t_, io);
    if (refused) {
        report_error(t_, "Cannot write file '%s'", shown_.c_str());
        failed_ = true;
    }
    // The bytes went past this process: read back from the page cache for the digest.
    if (digest_ && !failed_ && io.count > 0) {
        if (!digest_file(*digest_, fd_, at_, at_ + io.count, t_.buffer, BLOCK_SIZE)) {
            report_error(t_, "Cannot read file '%s'", shown_.c_str());
            failed_ = true;
        }
        at_ += io.count;
    }
    return io.count;
}

void finish_received_file(TransferState& t, Fd& file, plat::fd_t dir, const char* name,
                          int32_t value, bool& unnamed, const FileWriter& writer,
                          const std::string& shown, Fd* keep) {
    int times_error = 0;
    bool timed = false;
    if (!writer.failed() && value > 0) {
        if (!plat::set_times(file.fd, {value, 0}, {value, 0}))
            times_error = plat::error();
        else
            timed = true;
    }
    // Also the part that a failed write left: it is a correct start.
    if (unnamed) {
        if (!plat::name_unnamed(file.fd, dir, name)) {
            const int error = plat::error();
            progress_abandon(t);
            plat::set_error(error);
            report_error(t, "Cannot open file '%s'", shown.c_str());
            file.reset();
            return;
        }
        unnamed = false;
    }
    if (writer.failed())
        progress_abandon(t);
    else
        progress_finish(t);
    if (keep) {
        *keep = std::move(file);
    } else if (!plat::close(file.release()) && !writer.failed()) {
        report_error(t, "Cannot write file '%s'", shown.c_str());
        // Data that did not reach the disk must not look complete to the next transfer.
        if (timed)
            plat::touch_at(dir, name);
        return;
    }
    if (times_error) {
        plat::set_error(times_error);
        report_error(t, "Cannot set modification time on '%s'", shown.c_str());
    }
}

} // namespace engine
