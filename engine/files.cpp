// SPDX-License-Identifier: MIT
#include "engine/files.h"

#include "engine/errors.h"
#include "engine/log.h"
#include "engine/progress.h"
#include "engine/tree.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace engine {

namespace {

// Below this a file's data is cheaper copied than spliced.
constexpr int64_t SPLICE_THRESHOLD = 4 * int64_t(BLOCK_SIZE);
constexpr int SPLICE_PIPE_SIZE = 1 << 20;

bool on_walk(const Walk& walk, const struct stat& st) {
    for (const Frame& f : walk)
        if (f.dev == st.st_dev && f.ino == st.st_ino)
            return true;
    return false;
}

} // namespace

bool open_walk_dir(const Walk& walk, int at, const char* path, Frame& frame, bool& entering) {
    entering = false;
    Fd dir(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (dir.fd < 0 || fstat(dir.fd, &st) < 0)
        return false;
    entering = true;
    if (on_walk(walk, st)) {
        errno = ELOOP;
        return false;
    }
    if (!may_enter(dir.fd))
        return false;
    entering = false;
    frame.listing.reset(fdopendir(dir.fd));
    if (!frame.listing)
        return false;
    dir.release();
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
    return true;
}

bool Walker::next(Announcement& a) {
    for (;;) {
        if (path_) {
            char* path = std::exchange(path_, nullptr);
            if (look_at(at_, path, DT_UNKNOWN, a))
                return true;
            continue;
        }
        if (walk_.empty())
            return false;
        dirent* e = readdir(walk_.back().listing.get());
        if (!e) {
            walk_.pop_back();
            a.kind = Announcement::Up;
            return true;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::strncpy(entry_, e->d_name, sizeof entry_ - 1);
        entry_[sizeof entry_ - 1] = '\0';
        if (look_at(walk_.back().fd(), entry_, e->d_type, a))
            return true;
    }
}

namespace {

// The name under which a directory is listed in its parent; false when it has none (the root).
bool directory_name(int at, const char* path, std::string& name) {
    Fd dir(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (dir.fd < 0 || fstat(dir.fd, &st) < 0)
        return false;
    Fd up(::openat(dir.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parent;
    if (up.fd < 0 || fstat(up.fd, &parent) < 0)
        return false;
    if (parent.st_dev == st.st_dev && parent.st_ino == st.st_ino)
        return false;
    DirPtr listing(fdopendir(up.fd));
    if (!listing)
        return false;
    const int up_fd = up.release();
    while (dirent* e = readdir(listing.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat entry;
        if (e->d_ino == st.st_ino && fstatat(up_fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            entry.st_dev == st.st_dev && entry.st_ino == st.st_ino) {
            name = e->d_name;
            return true;
        }
    }
    return false;
}

} // namespace

bool Walker::name_travels(const char* name, const std::string& shown, bool item) {
    // What the receiving end would decline is refused here, aloud, rather than skipped there
    // with the line that means "complete".
    const char* why = nullptr;
    const bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    const std::size_t length = std::strlen(name);
    const std::string wire(name, length < std::size_t(HeaderBlock::NAME_FIELD)
                                     ? length
                                     : std::size_t(HeaderBlock::NAME_FIELD));
    if (length == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        why = "It names no entry of its own";
    else if (std::strchr(name, '\\'))
        why = "The receiving end refuses a name with '\\'";
    else if (letter && name[1] == ':')
        why = "The receiving end refuses a name that begins with a drive letter";
    else if (item && items_.count(wire))
        why = "It has the name of an earlier item";
    else if (!item && length >= std::size_t(HeaderBlock::NAME_FIELD) &&
             !walk_.back().cut_names.insert(wire).second)
        why = "Cut to 239 bytes on the wire, its name is an earlier entry's";
    if (why) {
        report_error_text(t_, why, "Cannot send '%s'", shown.c_str());
        return false;
    }
    if (item)
        items_.insert(wire);
    return true;
}

bool Walker::look_at(int at, char* path, unsigned char kind, Announcement& a) {
    const bool item = walk_.empty();
    char* name = base_name(path);
    // "." or "dir/.." is the directory it names, under that directory's own name.
    if (item && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || !*name) &&
        directory_name(at, *path ? path : "/", own_name_))
        name = own_name_.data();
    const std::string shown = printable_name(name);
    // What the listing tells needs no status of its own: the open checks it anyway.
    if (kind == DT_REG) {
        a.st.st_mode = S_IFREG;
    } else if (kind == DT_DIR) {
        a.st.st_mode = S_IFDIR;
    } else if (::fstatat(at, *path ? path : "/", &a.st, 0) < 0) {
        report_error(t_, "Cannot stat item '%s'", shown.c_str());
        return false;
    }
    if (S_ISDIR(a.st.st_mode)) {
        bool entering = false;
        if (!open_walk_dir(walk_, at, *path ? path : "/", a.frame, entering)) {
            report_error(t_, entering ? "Cannot change to dir '%s'" : "Cannot open dir '%s'",
                         shown.c_str());
            return false;
        }
        if (!name_travels(name, shown, item))
            return false;
        a.kind = Announcement::Dir;
        a.name = name;
        return true;
    }
    if (!S_ISREG(a.st.st_mode)) {
        report_error_text(t_, "Not a regular file", "Cannot open file '%s'", shown.c_str());
        return false;
    }
    a.file = open_regular(t_, at, path, O_RDONLY, shown, &a.st);
    if (a.file.fd < 0)
        return false;
    if (a.st.st_size > MAX_WIRE_SIZE) {
        errno = EFBIG;
        report_error(t_, "Cannot open file '%s'", shown.c_str());
        a.file.reset();
        return false;
    }
    if (!name_travels(name, shown, item)) {
        a.file.reset();
        return false;
    }
    if (a.st.st_size > 4 * BLOCK_SIZE)
        posix_fadvise(a.file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    a.kind = Announcement::File;
    a.name = name;
    return true;
}

int32_t wire_time(time_t t) {
    // Outside 1 .. 2^31 - 1 a time cannot travel: 0 tells the receiver to leave it alone.
    if (t < 1 || t > INT32_MAX)
        return 0;
    return static_cast<int32_t>(t);
}

// Non-blocking, so that a FIFO of that name (also one swapped in after a status was read)
// cannot hang the open, where no stop reaches; regular files ignore the flag.
Fd open_regular(TransferState& t, int at, const char* path, int flags, const std::string& shown,
                struct stat* st) {
    Fd file(::openat(at, path, flags | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.fd < 0) {
        report_error(t, "Cannot open file '%s'", shown.c_str());
        return file;
    }
    if (fstat(file.fd, st) < 0 || !S_ISREG(st->st_mode)) {
        report_error_text(t, "Not a regular file", "Cannot open file '%s'", shown.c_str());
        file.reset();
    }
    return file;
}

SigpipeHold::SigpipeHold(bool active) : active_(active) {
    if (!active_)
        return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
}

SigpipeHold::~SigpipeHold() {
    if (!active_)
        return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool is_connection_error(int error) {
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ENETRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

void log_skipped_file(TransferState& t, const std::string& shown) {
    log_line(t, "--- Skipping file '%s'\n", shown.c_str());
    ++t.files_skipped;
}

std::size_t descriptor_share(std::size_t most) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == RLIM_INFINITY)
        return most;
    const std::size_t share = static_cast<std::size_t>(limit.rlim_cur / 8);
    return share < 1 ? 1 : share > most ? most : share;
}

void check_announced_size(TransferState& t, int64_t size, const std::string& shown) {
    if (size >= 0)
        return;
    errno = EPROTO;
    fatal_error_text(t, "Negative announced size", "Invalid file header for '%s' (size %lld)",
                     shown.c_str(), static_cast<long long>(size));
}

namespace {

// The access time of a file whose data is being written: a write leaves it alone, so a file
// found complete in size with it was cut off between its last byte and its times.
constexpr long WRITING_MARK_NS = 1;

bool marked_as_writing(const struct stat& st, int32_t value) {
    return st.st_atim.tv_sec == value && st.st_atim.tv_nsec == WRITING_MARK_NS &&
           st.st_mtime != value;
}

} // namespace

FilePlan plan_file(TransferState& t, int dir, const char* name, int64_t size, int32_t value,
                   const std::string& shown) {
    FilePlan plan;
    plan.value = value;
    struct stat st;
    // The entry itself first: most names are new, and one call tells that.
    if (dir == -1 || ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (dir == -1) {
            report_error(t, "Cannot open file '%s'", shown.c_str());
            return plan;
        }
        plan.accept = true;
        plan.create = true;
        return plan;
    }
    if (S_ISLNK(st.st_mode)) {
        // Whoever made it, a link must not carry the data out of the folder.
        errno = ELOOP;
        report_error(t, "Cannot open file '%s'", shown.c_str());
        return plan;
    }
    if (S_ISREG(st.st_mode) && t.written.count({st.st_dev, st.st_ino})) {
        report_error_text(t, "The name came twice in this transfer", "Cannot open file '%s'",
                          shown.c_str());
        return plan;
    }
    plan.dev = st.st_dev;
    plan.ino = st.st_ino;
    if (st.st_size == 0 && size > 0) {
        plan.accept = true;
    } else if (st.st_size < size) {
        plan.accept = true;
        plan.offset = st.st_size;
    } else {
        if (S_ISREG(st.st_mode) && st.st_size == size && value > 0 &&
            marked_as_writing(st, value)) {
            const timespec times[2] = {{value, 0}, {value, 0}};
            utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
        }
        log_skipped_file(t, shown);
    }
    return plan;
}

bool probe_planned(TransferState& t, int dir, const char* name, const FilePlan& plan,
                   const std::string& shown, bool dir_writable) {
    if (!plan.create) {
        struct stat st;
        Fd file = open_regular(t, dir, name, O_WRONLY | O_NOFOLLOW, shown, &st);
        if (file.fd < 0)
            return false;
        // A file that another transfer writes is refused now, as the one-answer conversation
        // refuses it, not once its data comes; the close lets the lock go again.
        if (flock(file.fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK) {
            report_error_text(t, "Being written by another transfer", "Cannot open file '%s'",
                              shown.c_str());
            return false;
        }
        return true;
    }
    if (dir_writable || faccessat(dir, ".", W_OK, AT_EACCESS) == 0)
        return true;
    report_error(t, "Cannot open file '%s'", shown.c_str());
    return false;
}

Fd open_planned(TransferState& t, int dir, const char* name, const FilePlan& plan,
                const std::string& shown) {
    if (dir == -1) {
        report_error(t, "Cannot open file '%s'", shown.c_str());
        return Fd();
    }
    // Never through a link; a new file only where nothing is, not even a dangling link.
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (plan.create)
        flags |= O_CREAT | O_EXCL;
    Fd file(::openat(dir, name, flags, 0666));
    if (file.fd < 0) {
        report_error(t, "Cannot open file '%s'", shown.c_str());
        return file;
    }
    const char* refusal = nullptr;
    struct stat st;
    if (flock(file.fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK)
            refusal = "Being written by another transfer";
    } else if (fstat(file.fd, &st) < 0) {
        // errno tells
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "Not a regular file";
    } else if (!plan.create && (st.st_dev != plan.dev || st.st_ino != plan.ino)) {
        refusal = "Replaced since it was answered for";
    } else if (st.st_size != plan.offset) {
        // Whatever it has become since, the data that comes belongs at the offset answered.
        refusal = "Changed size since it was answered for";
    } else if (plan.offset > 0 && lseek(file.fd, static_cast<off_t>(plan.offset), SEEK_SET) < 0) {
        // errno tells
    } else {
        if (plan.value > 0) {
            const timespec mark[2] = {{plan.value, WRITING_MARK_NS}, {0, UTIME_OMIT}};
            futimens(file.fd, mark);
        }
        t.written.insert({st.st_dev, st.st_ino});
        return file;
    }
    if (refusal)
        report_error_text(t, refusal, "Cannot open file '%s'", shown.c_str());
    else
        report_error(t, "Cannot open file '%s'", shown.c_str());
    file.reset();
    return file;
}

void FileWriter::write(const unsigned char* p, int64_t length) {
    while (!failed_ && length > 0) {
        ssize_t n = ::write(fd_, p, static_cast<std::size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            report_error(t_, "Cannot write file '%s'", shown_.c_str());
            failed_ = true;
            return;
        }
        p += n;
        length -= n;
    }
}

bool FileWriter::zero_copy(int64_t remaining) const {
    // A rate limit paces block by block; a spliced chunk would be one long burst.
    return splice_works_ && !failed_ && remaining >= SPLICE_THRESHOLD &&
           t_.progress.rate_limit <= 0;
}

int64_t FileWriter::splice_from(socket_t sock, int64_t length) {
    if (t_.splice_read.fd < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) {
            splice_works_ = false;
            return 0;
        }
        t_.splice_read.reset(fds[0]);
        t_.splice_write.reset(fds[1]);
        fcntl(fds[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
        t_.splice_capacity = fcntl(fds[1], F_GETPIPE_SZ);
        if (t_.splice_capacity <= 0)
            t_.splice_capacity = BLOCK_SIZE;
    }
    if (length > t_.splice_capacity)
        length = t_.splice_capacity;
    ssize_t n;
    do {
        n = ::splice(sock, nullptr, t_.splice_write.fd, nullptr, static_cast<std::size_t>(length),
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (would_block(n))
        return 0;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        splice_works_ = false; // a socket or file system that cannot: copy instead
        return 0;
    }
    if (n < 0)
        fatal_error(t_, "Receiving data");
    if (n == 0)
        fatal_error_text(t_, "Connection closed by peer", "Receiving data");

    int64_t left = n;
    while (left > 0 && !failed_) {
        ssize_t m = ::splice(t_.splice_read.fd, nullptr, fd_, nullptr,
                             static_cast<std::size_t>(left), SPLICE_F_MOVE);
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0) {
            if (m == 0)
                errno = ENOSPC;
            report_error(t_, "Cannot write file '%s'", shown_.c_str());
            failed_ = true;
            break;
        }
        left -= m;
    }
    // What the file refused still leaves the pipe, or the next splice would hand it on.
    while (left > 0) {
        ssize_t m = ::read(t_.splice_read.fd, t_.buffer,
                           static_cast<std::size_t>(left < BLOCK_SIZE ? left : BLOCK_SIZE));
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0)
            break;
        left -= m;
    }
    return n;
}

void finish_received_file(TransferState& t, Fd& file, int dir, const char* name, int32_t value,
                          const FileWriter& writer, const std::string& shown) {
    int times_error = 0;
    bool timed = false;
    if (!writer.failed() && value > 0) {
        timespec times[2] = {{value, 0}, {value, 0}};
        if (futimens(file.fd, times) < 0)
            times_error = errno;
        else
            timed = true;
    }
    progress_finish(t);
    if (::close(file.release()) < 0 && !writer.failed()) {
        report_error(t, "Cannot write file '%s'", shown.c_str());
        // Data that did not reach the disk must not look complete to the next transfer.
        if (timed)
            utimensat(dir, name, nullptr, 0);
        return;
    }
    if (times_error) {
        errno = times_error;
        report_error(t, "Cannot set modification time on '%s'", shown.c_str());
    }
}

} // namespace engine
