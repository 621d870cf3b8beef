// SPDX-License-Identifier: MIT
#include "engine/tree.h"

#include "engine/fd.h"
#include "engine/log.h"
#include "engine/progress.h"
#include "engine/runner.h"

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

alignas(64) unsigned char g_buffer[BLOCK_SIZE];
char g_received_name[NAME_BUFFER];
// Handles of the directories that the receiving end came from, innermost last: one for
// each directory entered and not yet left.
std::vector<int> g_parents;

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

// Directories on the path being walked, so a link back to one of them is not entered.
struct DirId {
    dev_t dev;
    ino_t ino;
};
std::vector<DirId> g_walk;

bool on_walk(const struct stat& st) {
    for (const DirId& d : g_walk)
        if (d.dev == st.st_dev && d.ino == st.st_ino)
            return true;
    return false;
}

int32_t wire_time(time_t t) {
    // Outside 1 .. 2^31 - 1 a time cannot travel: 0 tells the receiver to leave it alone.
    if (t < 1 || t > INT32_MAX)
        return 0;
    return static_cast<int32_t>(t);
}

void return_to(int parent_fd) {
    if (fchdir(parent_fd) < 0)
        fatal_error("Could not change to parent directory");
}

void send_directory(socket_t sock, char* path, const char* name, int parent_fd);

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
Fd open_regular(const char* path, int flags, const std::string& shown, struct stat* st) {
    Fd file(::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666));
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

void send_file(socket_t sock, char* path, const char* name) {
    std::string shown = printable_name(name);
    struct stat st;
    Fd file = open_regular(path, O_RDONLY, shown, &st);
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
            n = ::read(file.fd, g_buffer, static_cast<std::size_t>(want));
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fatal_error("Cannot read file '%s'", shown.c_str());
        if (n == 0)
            fatal_error_text("File became shorter while being sent", "Cannot read file '%s'",
                             shown.c_str());
        if (!zero_copy)
            send_all(sock, g_buffer, n);
        progress_add(static_cast<uint32_t>(n));
        offset += n;
    }
    progress_finish();
}

void send_item_from(socket_t sock, char* path, int parent_fd) {
    char* name = base_name(path);
    struct stat st;
    if (::stat(path, &st) < 0) {
        report_error("Cannot stat item '%s'", printable_name(name).c_str());
        return;
    }
    if (S_ISDIR(st.st_mode))
        send_directory(sock, path, name, parent_fd);
    else if (S_ISREG(st.st_mode))
        send_file(sock, path, name);
    else
        report_error_text("Not a regular file", "Cannot open file '%s'",
                          printable_name(name).c_str());
}

void send_directory(socket_t sock, char* path, const char* name, int parent_fd) {
    std::string shown = printable_name(name);
    Fd dir_fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd < 0) {
        report_error("Cannot open dir '%s'", shown.c_str());
        return;
    }
    struct stat st;
    if (fstat(dir_fd.fd, &st) < 0) {
        report_error("Cannot open dir '%s'", shown.c_str());
        return;
    }
    if (on_walk(st)) {
        errno = ELOOP;
        report_error("Cannot change to dir '%s'", shown.c_str());
        return;
    }
    // The way back is a handle, not "..": through a link ".." is somewhere else.
    Fd top_parent;
    if (parent_fd < 0) {
        top_parent.reset(::open(".", DIR_HANDLE_FLAGS));
        if (top_parent.fd < 0) {
            report_error("Cannot change to dir '%s'", shown.c_str());
            return;
        }
        parent_fd = top_parent.fd;
    }
    DirPtr listing(fdopendir(dir_fd.fd));
    if (!listing) {
        report_error("Cannot open dir '%s'", shown.c_str());
        return;
    }
    dir_fd.release();
    int here = dirfd(listing.get());
    if (fchdir(here) < 0) {
        report_error("Cannot change to dir '%s'", shown.c_str());
        return;
    }

    send_header(sock, HDR_DIR, false, 0, 0, name);
    int32_t answer = recv_header(sock, nullptr, nullptr, nullptr, nullptr);
    if (answer == HDR_SKIP) {
        listing.reset();
        fprintf(log_out(), "--- Skipping directory '%s'\n", shown.c_str());
        return_to(parent_fd);
        return;
    }
    fprintf(log_out(), ">>> Entering directory '%s'\n", shown.c_str());

    g_walk.push_back({st.st_dev, st.st_ino});
    struct WalkPop {
        ~WalkPop() { g_walk.pop_back(); }
    } pop;
    char entry[sizeof(dirent::d_name) + 1];
    while (dirent* e = readdir(listing.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::strncpy(entry, e->d_name, sizeof entry - 1);
        entry[sizeof entry - 1] = '\0';
        send_item_from(sock, entry, here);
    }
    // The listing's handle is the way back for the entries; it is closed only now.
    return_to(parent_fd);
    listing.reset();
    send_header(sock, HDR_UP, false, 0, 0, nullptr);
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

void receive_file(socket_t sock, int32_t value, int64_t size) {
    const char* name = g_received_name;
    if (!acceptable_name(name)) {
        answer(sock, HDR_SKIP);
        return;
    }
    std::string shown = printable_name(name);
    struct stat st;
    int flags = O_WRONLY;
    int64_t offset = 0;
    if (::stat(name, &st) < 0 || (st.st_size == 0 && size > 0)) {
        flags |= O_CREAT | O_TRUNC;
    } else if (st.st_size < size) {
        flags |= O_APPEND;
        offset = st.st_size;
    } else {
        fprintf(log_out(), "--- Skipping file '%s'\n", shown.c_str());
        answer(sock, HDR_SKIP);
        return;
    }
    Fd file = open_regular(name, flags, shown, &st);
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
        if (stop_requested())
            throw TransferAborted{true};
        recv_all(sock, g_buffer, chunk);
        if (!failed && !write_fully(file.fd, g_buffer, chunk)) {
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
    if (utimensat(AT_FDCWD, name, times, 0) < 0)
        report_error("Cannot set modification time on '%s'", shown.c_str());
}

void receive_directory(socket_t sock) {
    const char* name = g_received_name;
    if (!acceptable_name(name)) {
        answer(sock, HDR_SKIP);
        return;
    }
    std::string shown = printable_name(name);
    ::mkdir(name, 0777);
    // The way back is a handle: a directory of that name may be a link to elsewhere.
    Fd parent(::open(".", DIR_HANDLE_FLAGS));
    if (parent.fd < 0 || ::chdir(name) < 0) {
        report_error("Cannot change to dir '%s'", shown.c_str());
        answer(sock, HDR_SKIP);
        return;
    }
    g_parents.push_back(parent.release());
    fprintf(log_out(), ">>> Entering directory '%s'\n", shown.c_str());
    answer(sock, HDR_ACCEPT);
}

void receive_up() {
    if (g_parents.empty())
        return;
    if (fchdir(g_parents.back()) < 0)
        fatal_error("Could not change to parent directory");
    ::close(g_parents.back());
    g_parents.pop_back();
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

void send_item(socket_t sock, char* path) {
    send_item_from(sock, path, -1);
}

bool acceptable_name(const char* name) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    if (std::strpbrk(name, "/\\"))
        return false;
    bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    return !(letter && name[1] == ':');
}

void receive_begin() {
    receive_end();
}

void receive_end() {
    for (int fd : g_parents)
        ::close(fd);
    g_parents.clear();
}

bool receive_item(socket_t sock) {
    int flag = 0;
    int32_t value = 0;
    int64_t size = 0;
    int32_t type = recv_header(sock, &flag, &value, &size, g_received_name);
    switch (type) {
    case HDR_FILE:
        receive_file(sock, value, size);
        return false;
    case HDR_DIR:
        receive_directory(sock);
        return false;
    case HDR_UP:
        receive_up();
        return false;
    case HDR_END:
        return true;
    default:
        errno = EPROTO;
        fatal_error("Unexpected header type (%d)", type);
    }
}

} // namespace engine
