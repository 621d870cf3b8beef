// SPDX-License-Identifier: MIT
#include "engine/tree.h"

#include "engine/errors.h"
#include "engine/log.h"
#include "engine/posix.h"
#include "engine/progress.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

namespace engine {

namespace {

#ifdef O_PATH
constexpr int DIR_HANDLE_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int DIR_HANDLE_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// A directory being walked: its listing, whose handle is also the one its entries are
// opened through, and its identity, so that a link back to it is not entered.
struct Frame {
    DirPtr listing;
    dev_t dev;
    ino_t ino;
};
// The directories on the path being walked, innermost last. A stack of our own rather than
// recursion, so no depth of tree can exhaust the thread's stack.
using Walk = std::vector<Frame>;

bool on_walk(const Walk& walk, const struct stat& st) {
    for (const Frame& f : walk)
        if (f.dev == st.st_dev && f.ino == st.st_ino)
            return true;
    return false;
}

// chdir into a directory needs the right to search it; entering through a handle keeps that
// rule, so a directory that could not be entered before still cannot.
bool may_enter(int dir_fd) {
    return faccessat(dir_fd, ".", X_OK, AT_EACCESS) == 0;
}

int32_t wire_time(time_t t) {
    // Outside 1 .. 2^31 - 1 a time cannot travel: 0 tells the receiver to leave it alone.
    if (t < 1 || t > INT32_MAX)
        return 0;
    return static_cast<int32_t>(t);
}

// sendfile has no MSG_NOSIGNAL: while it runs, SIGPIPE is held back on this thread and a
// pending one is taken away afterwards, so a vanished peer is an error, not a killed process.
class SigpipeHold {
  public:
    explicit SigpipeHold(bool active) : active_(active) {
        if (!active_)
            return;
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeHold() {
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
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

  private:
    bool active_;
    sigset_t old_;
};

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

// Opens a file only if it is a regular one, else reports it and gives an invalid handle.
// Non-blocking, so that a FIFO of that name (also one swapped in after a status was read)
// cannot hang the open, where no stop reaches; regular files ignore the flag.
Fd open_regular(int at, const char* path, int flags, const std::string& shown, struct stat* st) {
    Fd file(::openat(at, path, flags | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.fd < 0) {
        report_error("Cannot open file '%s'", shown.c_str());
        return file;
    }
    if (fstat(file.fd, st) < 0 || !S_ISREG(st->st_mode)) {
        report_error_text("Not a regular file", "Cannot open file '%s'", shown.c_str());
        file.reset();
    }
    return file;
}

void send_file(TransferState& t, int at, char* path, const char* name) {
    const socket_t sock = t.sock;
    std::string shown = printable_name(name);
    struct stat st;
    Fd file = open_regular(at, path, O_RDONLY, shown, &st);
    if (file.fd < 0)
        return;
    int64_t size = st.st_size;
    if (size > MAX_WIRE_SIZE) {
        errno = EFBIG;
        report_error("Cannot open file '%s'", shown.c_str());
        return;
    }
    posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    send_header(sock, HDR_FILE, false, wire_time(st.st_mtime), size, name);
    int64_t offset = 0;
    int32_t answer = recv_header(sock, nullptr, nullptr, &offset, nullptr);
    if (answer == HDR_SKIP) {
        fprintf(log_out(), "--- Skipping file '%s'\n", shown.c_str());
        return;
    }
    if (offset < 0 || offset > size) {
        // Only a misbehaving peer asks for this; never read outside the file.
        errno = EINVAL;
        fatal_error("Could not seek file '%s'", shown.c_str());
    }
    if (offset > 0 && lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        fatal_error("Could not seek file '%s'", shown.c_str());

    progress_start(name, size, offset);
    // The kernel moves a larger file straight from the page cache to the socket; for a small
    // one the copy is cheaper than holding SIGPIPE back.
    bool zero_copy = size - offset > BLOCK_SIZE;
    SigpipeHold hold(zero_copy);
    while (offset < size) {
        int64_t want = size - offset < BLOCK_SIZE ? size - offset : BLOCK_SIZE;
        ssize_t n;
        if (zero_copy) {
            n = ::sendfile(sock, file.fd, nullptr, static_cast<std::size_t>(want));
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                zero_copy = false; // a file system that cannot: copy instead
                continue;
            }
            if (n < 0 && is_connection_error(errno))
                fatal_error("Sending data");
        } else {
            n = ::read(file.fd, t.buffer, static_cast<std::size_t>(want));
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fatal_error("Cannot read file '%s'", shown.c_str());
        if (n == 0)
            fatal_error_text("File became shorter while being sent", "Cannot read file '%s'",
                             shown.c_str());
        if (!zero_copy)
            send_all(sock, t.buffer, n);
        progress_add(static_cast<uint32_t>(n));
        offset += n;
    }
    progress_finish();
}

// Opens a directory to walk. On failure, false and errno tell why, and `entering` whether
// the directory could be listed but not entered.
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

// Announces a directory; entered, it goes on the walk.
void send_directory(TransferState& t, Walk& walk, int at, char* path, const char* name) {
    std::string shown = printable_name(name);
    Frame frame;
    bool entering = false;
    if (!open_walk_dir(walk, at, path, frame, entering)) {
        report_error(entering ? "Cannot change to dir '%s'" : "Cannot open dir '%s'",
                     shown.c_str());
        return;
    }
    send_header(t.sock, HDR_DIR, false, 0, 0, name);
    int32_t answer = recv_header(t.sock, nullptr, nullptr, nullptr, nullptr);
    if (answer == HDR_SKIP) {
        fprintf(log_out(), "--- Skipping directory '%s'\n", shown.c_str());
        return;
    }
    fprintf(log_out(), ">>> Entering directory '%s'\n", shown.c_str());
    walk.push_back(std::move(frame));
}

void send_entry(TransferState& t, Walk& walk, int at, char* path) {
    char* name = base_name(path);
    struct stat st;
    if (::fstatat(at, path, &st, 0) < 0) {
        report_error("Cannot stat item '%s'", printable_name(name).c_str());
        return;
    }
    if (S_ISDIR(st.st_mode))
        send_directory(t, walk, at, path, name);
    else if (S_ISREG(st.st_mode))
        send_file(t, at, path, name);
    else
        report_error_text("Not a regular file", "Cannot open file '%s'",
                          printable_name(name).c_str());
}

bool write_fully(int fd, const unsigned char* p, int64_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, p, static_cast<std::size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        length -= n;
    }
    return true;
}

void answer(socket_t sock, int32_t type, int64_t offset = 0) {
    send_header(sock, type, false, 0, offset, nullptr);
}

void receive_file(TransferState& t, int32_t value, int64_t size) {
    const socket_t sock = t.sock;
    const char* name = t.received_name;
    if (!acceptable_name(name)) {
        answer(sock, HDR_SKIP);
        return;
    }
    const int dir = t.receive_dir();
    std::string shown = printable_name(name);
    struct stat st;
    int flags = O_WRONLY;
    int64_t offset = 0;
    if (::fstatat(dir, name, &st, 0) < 0 || (st.st_size == 0 && size > 0)) {
        flags |= O_CREAT | O_TRUNC;
    } else if (st.st_size < size) {
        flags |= O_APPEND;
        offset = st.st_size;
    } else {
        fprintf(log_out(), "--- Skipping file '%s'\n", shown.c_str());
        answer(sock, HDR_SKIP);
        return;
    }
    Fd file = open_regular(dir, name, flags, shown, &st);
    if (file.fd < 0) {
        answer(sock, HDR_SKIP);
        return;
    }
    answer(sock, HDR_ACCEPT, offset);

    progress_start(name, size, offset);
    // After a failed write nothing more goes to the file, but its bytes are still read so
    // both ends stay in step; the file keeps a correct prefix for a later resume.
    bool failed = false;
    while (offset < size) {
        int64_t chunk = size - offset < BLOCK_SIZE ? size - offset : BLOCK_SIZE;
        // Data already queued would still arrive after a stop; the stop means now.
        t.throw_if_stopped();
        recv_all(sock, t.buffer, chunk);
        if (!failed && !write_fully(file.fd, t.buffer, chunk)) {
            report_error("Cannot write file '%s'", shown.c_str());
            failed = true;
        }
        progress_add(static_cast<uint32_t>(chunk));
        offset += chunk;
    }
    progress_finish();
    if (::close(file.release()) < 0 && !failed) {
        report_error("Cannot write file '%s'", shown.c_str());
        failed = true;
    }
    if (failed || value <= 0)
        return;
    timespec times[2] = {{value, 0}, {value, 0}};
    if (utimensat(dir, name, times, 0) < 0)
        report_error("Cannot set modification time on '%s'", shown.c_str());
}

void receive_directory(TransferState& t) {
    const char* name = t.received_name;
    if (!acceptable_name(name)) {
        answer(t.sock, HDR_SKIP);
        return;
    }
    std::string shown = printable_name(name);
    const int dir = t.receive_dir();
    ::mkdirat(dir, name, 0777);
    Fd entered(::openat(dir, name, DIR_HANDLE_FLAGS));
    if (entered.fd < 0 || !may_enter(entered.fd)) {
        report_error("Cannot change to dir '%s'", shown.c_str());
        answer(t.sock, HDR_SKIP);
        return;
    }
    t.entered.push_back(std::move(entered));
    fprintf(log_out(), ">>> Entering directory '%s'\n", shown.c_str());
    answer(t.sock, HDR_ACCEPT);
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

void send_item(TransferState& t, char* path) {
    Walk walk;
    send_entry(t, walk, t.folder_fd(), path);
    char entry[sizeof(dirent::d_name) + 1];
    while (!walk.empty()) {
        dirent* e = readdir(walk.back().listing.get());
        if (!e) {
            walk.pop_back();
            send_header(t.sock, HDR_UP, false, 0, 0, nullptr);
            continue;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::strncpy(entry, e->d_name, sizeof entry - 1);
        entry[sizeof entry - 1] = '\0';
        send_entry(t, walk, dirfd(walk.back().listing.get()), entry);
    }
}

bool acceptable_name(const char* name) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    if (std::strpbrk(name, "/\\"))
        return false;
    bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    return !(letter && name[1] == ':');
}

void receive_begin(TransferState& t) {
    receive_end(t);
}

void receive_end(TransferState& t) {
    t.entered.clear();
}

bool receive_item(TransferState& t) {
    int flag = 0;
    int32_t value = 0;
    int64_t size = 0;
    int32_t type = recv_header(t.sock, &flag, &value, &size, t.received_name);
    switch (type) {
    case HDR_FILE:
        receive_file(t, value, size);
        return false;
    case HDR_DIR:
        receive_directory(t);
        return false;
    case HDR_UP:
        // At the folder itself this changes nothing: the receiver never leaves it.
        if (!t.entered.empty())
            t.entered.pop_back();
        return false;
    case HDR_END:
        return true;
    default:
        errno = EPROTO;
        fatal_error("Unexpected header type (%d)", type);
    }
}

} // namespace engine
