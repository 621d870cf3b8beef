// SPDX-License-Identifier: MIT
// The platform layer on POSIX systems (Linux first: splice, sendfile and TCP_INFO where the
// system has them).
#include "engine/platform/platform.h"

#include "engine/platform/address.h"
#include "engine/platform/sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace plat {

namespace {

// The *at calls know the working directory as AT_FDCWD, so CURRENT_DIR is turned into it here, and
// other descriptors pass through unchanged. A call that skipped this would hand the system a
// number it does not take for a directory.
int native_dir(fd_t dir) {
    return dir == CURRENT_DIR ? AT_FDCWD : dir;
}

// Reads errno, so it has to run before another call can change it. A result of 0 is not "would
// block"; io_result gives that its own meaning.
bool would_block(long result) {
    return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Sockets, pipes and devices come out as Other. Unknown is not produced here, since a mode states
// the type; it arises in Listing::next.
Kind kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return Kind::Regular;
    if (S_ISDIR(mode))
        return Kind::Directory;
    if (S_ISLNK(mode))
        return Kind::Link;
    return Kind::Other;
}

// Keeps just the nine permission bits of the mode: 0104755, a set-user-id regular file, is stored
// as 0755, and its type survives in kind alone.
void fill(const struct stat& st, FileInfo& info) {
    info.kind = kind_of(st.st_mode);
    info.size = st.st_size;
    info.mtime = {int64_t(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
    info.atime = {int64_t(st.st_atim.tv_sec), st.st_atim.tv_nsec};
    info.dev = uint64_t(st.st_dev);
    info.ino = uint64_t(st.st_ino);
    info.links = uint32_t(st.st_nlink);
    info.mode = uint32_t(st.st_mode & 0777);
}

// OMIT_NSEC becomes UTIME_OMIT, which tells the system to leave that timestamp as it is, so one of
// the two times can be set without knowing the other.
timespec to_timespec(Time t) {
    if (t.nsec == OMIT_NSEC)
        return {0, UTIME_OMIT};
    return {static_cast<time_t>(t.sec), t.nsec};
}

#ifdef O_PATH
// O_PATH gives a handle that serves as the base of *at calls without needing read permission on
// the directory. Such a handle cannot be listed, which is why open_listable opens with its own
// flags.
constexpr int HANDLE_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int HANDLE_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

} // namespace

// ---- errors --------------------------------------------------------------------------------

int error() {
    return errno;
}

void set_error(int code) {
    errno = code;
}

std::string error_text(int code) {
    return strerror(code);
}

// ---- handles and files ---------------------------------------------------------------------

bool close(fd_t fd) {
    // A negative descriptor counts as closed already, so destructors can pass members that were
    // never opened.
    return fd < 0 || ::close(fd) == 0;
}

fd_t duplicate(fd_t fd) {
    // The lowest number allowed is 3, so a copy cannot land on a closed standard stream.
    // Close-on-exec is set in the same step, leaving no moment in which another thread's spawned
    // process could inherit it.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// On failure info is left untouched and errno tells why; stat_at keeps the same rule.
bool stat(fd_t fd, FileInfo& info) {
    struct stat st;
    if (::fstat(fd, &st) < 0)
        return false;
    fill(st, info);
    return true;
}

bool stat_at(fd_t dir, const char* name, bool follow, FileInfo& info) {
    struct stat st;
    // Without follow, a symbolic link is described itself, so it comes out as Kind::Link rather
    // than as its target.
    if (::fstatat(native_dir(dir), name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) < 0)
        return false;
    fill(st, info);
    return true;
}

fd_t open_read(fd_t dir, const char* name) {
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; reads of regular
    // files are not changed by it.
    return ::openat(native_dir(dir), name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// With create, O_EXCL makes an existing name fail with EEXIST instead of reusing the file.
// O_NOFOLLOW refuses a link as the last part of the name. The process's umask still narrows the
// mode given.
fd_t open_write(fd_t dir, const char* name, bool create, uint32_t mode) {
    // Readable too where it may be, so that a kept part can be read back for its digest.
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (create)
        flags |= O_CREAT | O_EXCL;
    int fd = ::openat(native_dir(dir), name, flags, static_cast<mode_t>(mode & 0777));
    // An existing file that may be written but not read, such as one of mode 0200, refuses O_RDWR
    // with EACCES and is tried again write-only. Creation needs no second try, as a new file's own
    // mode does not limit the descriptor that made it. The second call passes no mode because
    // O_CREAT is not among its flags.
    if (fd < 0 && errno == EACCES && !create)
        fd = ::openat(native_dir(dir), name, (flags & ~O_RDWR) | O_WRONLY);
    return fd;
}

namespace {
// A file system that made an unnamed file and then could not name it gets named files from
// then on: one file's error, not every one's.
std::atomic<bool> unnamed_unnamable{false};
} // namespace

// Makes a file in dir that has no name and vanishes when its last descriptor closes, unless
// name_unnamed links it first. Callers need a fallback to named files for when this returns NO_FD.
fd_t open_unnamed(fd_t dir, uint32_t mode) {
#ifdef O_TMPFILE
    // Naming it later needs either a kernel that links a descriptor for anyone or /proc.
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    if (proc && !unnamed_unnamable.load(std::memory_order_relaxed))
        return ::openat(native_dir(dir), ".", O_TMPFILE | O_RDWR | O_NONBLOCK | O_CLOEXEC,
                        static_cast<mode_t>(mode & 0777));
#endif
    (void)dir;
    (void)mode;
    // The same error a file system without O_TMPFILE gives, so one check by the caller covers both
    // cases.
    errno = EOPNOTSUPP;
    return NO_FD;
}

// Tries to link the descriptor directly, then through its /proc entry, where AT_SYMLINK_FOLLOW
// makes the link point at the file rather than at the /proc symlink. An existing name is not
// replaced: that fails with EEXIST.
bool name_unnamed(fd_t file, fd_t dir, const char* name) {
    if (::linkat(file, "", native_dir(dir), name, AT_EMPTY_PATH) == 0)
        return true;
    // Older kernels link a descriptor so only for the privileged; anyone through /proc.
    if (errno == ENOENT || errno == EPERM) {
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
        if (::linkat(AT_FDCWD, path, native_dir(dir), name, AT_SYMLINK_FOLLOW) == 0)
            return true;
    }
    // EEXIST says only that the name is taken, not that naming is impossible here. Other failures
    // switch open_unnamed off for the rest of the process. Relaxed order is enough, since the flag
    // guards no other data.
    if (errno != EEXIST)
        unnamed_unnamable.store(true, std::memory_order_relaxed);
    return false;
}

// The handle is meant as a base for other names; to read the entries, use open_listable. Without
// follow, a link in the last part of the name is refused.
fd_t open_dir(fd_t dir, const char* name, bool follow) {
    return ::openat(native_dir(dir), name, HANDLE_FLAGS | (follow ? 0 : O_NOFOLLOW));
}

fd_t open_listable(fd_t dir, const char* name) {
    return ::openat(native_dir(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool make_dir(fd_t dir, const char* name, uint32_t mode) {
    return ::mkdirat(native_dir(dir), name, static_cast<mode_t>(mode & 0777)) == 0;
}

// AT_EACCESS judges by the effective user and group, the ones that count when files are opened;
// plain faccessat would use the real ones. For a directory, X_OK is the right to reach names
// inside it.
bool may_enter(fd_t dir) {
    return faccessat(native_dir(dir), ".", X_OK, AT_EACCESS) == 0;
}

bool may_create_in(fd_t dir) {
    // Asks about the write permission alone; the right to enter is may_enter's question.
    return faccessat(native_dir(dir), ".", W_OK, AT_EACCESS) == 0;
}

// A flock lock belongs to the open file, not the process: a second open of the same file conflicts
// even within one process, and the lock goes when the last descriptor sharing it closes. busy
// separates "someone holds it" from a real error, for which errno stands.
bool try_lock(fd_t file, bool& busy) {
    busy = false;
    if (flock(file, LOCK_EX | LOCK_NB) == 0)
        return true;
    busy = errno == EWOULDBLOCK;
    return false;
}

bool seek(fd_t file, int64_t offset) {
    return lseek(file, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

// Retries when a signal interrupts, but otherwise returns what one call gave: possibly fewer bytes
// than asked, 0 at the end, or a negative value with errno set.
int64_t read(fd_t fd, void* buffer, std::size_t length) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, length);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// May write less than length; the caller has to go on from the count returned.
int64_t write(fd_t fd, const void* buffer, std::size_t length) {
    for (;;) {
        ssize_t n = ::write(fd, buffer, length);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool set_times(fd_t file, Time atime, Time mtime) {
    const timespec times[2] = {to_timespec(atime), to_timespec(mtime)};
    return futimens(file, times) == 0;
}

bool set_times_at(fd_t dir, const char* name, Time atime, Time mtime) {
    const timespec times[2] = {to_timespec(atime), to_timespec(mtime)};
    // Sets the times of a link itself, not those of its target.
    return utimensat(native_dir(dir), name, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool touch_at(fd_t dir, const char* name) {
    // A null times pointer means "now" for both stamps. The system grants that to whoever may
    // write the file, while explicit times need its owner.
    return utimensat(native_dir(dir), name, nullptr, AT_SYMLINK_NOFOLLOW) == 0;
}

void advise_sequential(fd_t file) {
#ifdef POSIX_FADV_SEQUENTIAL
    // Offset 0 with length 0 covers the whole file. This is a hint, so its result does not matter.
    posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)file;
#endif
}

// Leaves the descriptor's own position alone, so threads can read different parts through one
// descriptor and seek is not disturbed.
int64_t read_at(fd_t fd, void* buffer, std::size_t length, int64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool truncate(fd_t file, int64_t size) {
    // A larger size extends the file with zeros. The file position stays put, so a caller that
    // shortens a file has to seek before writing on.
    return ::ftruncate(file, static_cast<off_t>(size)) == 0;
}

bool set_mode(fd_t file, uint32_t mode) {
    // Unlike the mode given at creation, this one is not narrowed by the umask.
    return ::fchmod(file, static_cast<mode_t>(mode & 0777)) == 0;
}

uint32_t creation_mask() {
    // Read where the system tells it: setting it to read it back would race other threads.
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        // The value is octal: a line "Umask: 0022" scans as 022, which is 18 in decimal. The space
        // in the format also matches the tab the kernel writes.
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found)
            return mask & 0777;
    }
    // Without /proc the mask can be read only by setting it. Until the next call puts it back,
    // files made by other threads get 022.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return uint32_t(mask & 0777);
}

// Takes over the descriptor whether or not this succeeds: closedir closes it later, or it is
// closed here at once. The caller must not close it again.
Listing::Listing(fd_t dir) {
    DIR* d = fdopendir(dir);
    if (!d)
        ::close(dir);
    impl_ = d;
}

Listing::~Listing() {
    if (impl_)
        closedir(static_cast<DIR*>(impl_));
}

// The source is emptied so that its destructor does not close the same stream a second time.
Listing::Listing(Listing&& other) noexcept : impl_(other.impl_) {
    other.impl_ = nullptr;
}

Listing& Listing::operator=(Listing&& other) noexcept {
    // The self-check matters: without it, assigning a listing to itself would close the stream and
    // then keep the dead pointer.
    if (this != &other) {
        if (impl_)
            closedir(static_cast<DIR*>(impl_));
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

// Lends the descriptor for *at calls on the entries; the listing still owns it.
fd_t Listing::fd() const {
    return impl_ ? dirfd(static_cast<DIR*>(impl_)) : NO_FD;
}

// Needs a valid listing. The name returned lives in the stream's buffer and may be overwritten by
// the next call, so copy it to keep it. "." and ".." are delivered too, and null stands for the
// end as well as for a read error.
const char* Listing::next(Kind& kind, uint64_t& ino) {
    dirent* e = readdir(static_cast<DIR*>(impl_));
    if (!e)
        return nullptr;
    switch (e->d_type) {
    case DT_REG:
        kind = Kind::Regular;
        break;
    case DT_DIR:
        kind = Kind::Directory;
        break;
    case DT_LNK:
        kind = Kind::Link;
        break;
    // Some file systems do not report the type with the name; the caller then has to ask stat_at.
    case DT_UNKNOWN:
        kind = Kind::Unknown;
        break;
    default:
        kind = Kind::Other;
    }
    ino = uint64_t(e->d_ino);
    return e->d_name;
}

// Finds the name a directory has in its parent: it opens the directory and its "..", then looks
// through the parent for the entry with the same device and inode. That works for paths such as
// "." that do not contain the name. name is set only on success.
bool directory_name(fd_t at, const char* path, std::string& name) {
    Fd dir(open_listable(at, path));
    FileInfo self, parent;
    if (dir.fd < 0 || !stat(dir.fd, self))
        return false;
    Fd up(open_listable(dir.fd, ".."));
    if (up.fd < 0 || !stat(up.fd, parent))
        return false;
    // The root is its own parent and so has no name.
    if (parent.dev == self.dev && parent.ino == self.ino)
        return false;
    // release gives the descriptor to the listing, so that up does not close it as well.
    Listing listing(up.release());
    if (!listing.valid())
        return false;
    Kind kind;
    uint64_t ino = 0;
    while (const char* entry = listing.next(kind, ino)) {
        // The inode from the listing is a cheap filter that spares a stat for nearly all entries.
        // If the directory is inode 42, just the entries listed as 42 go on to stat_at, which
        // confirms the device too, since inode numbers are unique only within one device.
        if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0 || ino != self.ino)
            continue;
        FileInfo info;
        if (stat_at(listing.fd(), entry, false, info) && info.dev == self.dev &&
            info.ino == self.ino) {
            name = entry;
            return true;
        }
    }
    return false;
}

std::size_t open_files_limit() {
    rlimit limit{};
    // SIZE_MAX stands both for "no limit" and for a limit that could not be read.
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

// The most descriptors one process may have, for a hard limit that names none; 0 when unknown.
rlim_t system_descriptor_ceiling() {
    int fd = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // One byte is held back from the read, so the zero-filled buffer stays terminated for
    // strtoull.
    char text[32] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // With no digits at the start, end stays at text, and the value counts as unknown.
    return end == text ? 0 : static_cast<rlim_t>(value);
}

} // namespace

// Lifts the soft limit to the hard one, which needs no privilege: soft 1024 with hard 524288
// becomes 524288. The hard limit is passed back unchanged. Failure is silent and leaves the old
// limit in force.
void raise_open_files_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    rlim_t target = limit.rlim_max;
    // Linux refuses a descriptor limit above nr_open, so an unlimited hard limit cannot simply be
    // copied; the kernel's ceiling is used in its place.
    if (target == RLIM_INFINITY) {
        const rlim_t ceiling = system_descriptor_ceiling();
        if (ceiling == 0)
            return;
        target = ceiling;
    }
    // The ceiling read may lie at or below the present soft limit, and this function must not
    // lower it.
    if (target <= limit.rlim_cur)
        return;
    limit.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- clock and pause -----------------------------------------------------------------------

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Can jump when the system clock is set, so use monotonic_ns for durations. Nanoseconds are cut
// off, not rounded: 2 s and 1999 ns give 2000001.
int64_t wall_clock_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

Wake::Wake() {
    int fds[2];
    // Both ends are non-blocking: signal must not hang on a full pipe, nor clear on an empty one.
    // If the pipe cannot be made, the members keep their initial values, and signal and clear test
    // for a usable end.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        read_ = fds[0];
        write_ = fds[1];
    }
}

Wake::~Wake() {
    close(read_);
    close(write_);
}

void Wake::signal() {
    if (write_ >= 0) {
        char one = 1;
        // A full pipe refuses the byte, which does no harm: the unread bytes already make the read
        // end readable, so the wake-up stands.
        [[maybe_unused]] ssize_t ignored = ::write(write_, &one, 1);
    }
}

void Wake::clear() {
    char scratch[64];
    // Reads until the pipe is empty, so many signals collapse into one: after 100 of them the
    // reads give 64, then 36, then fail with EAGAIN, which ends the loop.
    while (read_ >= 0 && ::read(read_, scratch, sizeof scratch) > 0) {
    }
}

// ---- sockets ------------------------------------------------------------------------------

namespace {

// Must follow the system call directly, as errno decides between WouldBlock and Failed. A count of
// 0 is taken as the end of the stream, which fits recv; send corrects it for itself.
Io io_result(ssize_t n) {
    Io io;
    if (n > 0) {
        io.count = n;
    } else if (n == 0) {
        io.status = Io::Closed;
    } else if (would_block(n)) {
        io.status = Io::WouldBlock;
    } else {
        io.status = Io::Failed;
    }
    return io;
}

} // namespace

namespace sys {

bool resolve(const char* host, uint16_t port, bool passive, std::vector<Address>& out,
             std::string& resolver_text) {
    const addrinfo hints = hints_for<addrinfo>(passive);
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host, std::to_string(port).c_str(), &hints, &found);
    // Kept at once, before take_addresses and the freeaddrinfo it is given can change errno. It is
    // needed for EAI_SYSTEM, where the resolver's code only points to errno.
    const int lookup_errno = errno;
    if (take_addresses(rc, found, freeaddrinfo, out))
        return true;
    resolver_text = rc == EAI_SYSTEM ? strerror(lookup_errno) : gai_strerror(rc);
    return false;
}

// Close-on-exec, so a front end that spawns processes leaks none.
socket_t create_stream(bool v6) {
    return ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// SO_REUSEADDR lets a restarted listener bind its port while old connections still sit in
// TIME_WAIT. It has to be set before bind_to.
void keep_port(socket_t sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool set_v6only(socket_t sock, bool only) {
    const int value = only ? 1 : 0;
    return setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) == 0;
}

bool bind_to(socket_t sock, const Address& at) {
    return ::bind(sock, reinterpret_cast<const sockaddr*>(at.bytes), socklen_t(at.length)) == 0;
}

bool start_listening(socket_t sock, int backlog) {
    return ::listen(sock, backlog) == 0;
}

// On a non-blocking socket, EINPROGRESS is the normal answer. Pending means wait_connect comes
// next, and then connect_succeeded for the outcome.
Started start_connect(socket_t sock, const Address& to) {
    if (::connect(sock, reinterpret_cast<const sockaddr*>(to.bytes), socklen_t(to.length)) == 0)
        return Started::Connected;
    return errno == EINPROGRESS ? Started::Pending : Started::Failed;
}

// Ended::Ended says that the attempt is over, not that it worked; connect_succeeded tells which. A
// timeout sets errno itself, so that it reads like one reported by the system.
Ended wait_connect(socket_t sock, const Wake* wake, int timeout_ms) {
    switch (wait(sock, WRITABLE, wake, timeout_ms)) {
    case Ready::Woken:
        return Ended::Woken;
    case Ready::Timeout:
        errno = ETIMEDOUT;
        return Ended::Failed;
    case Ready::Yes:
        break;
    }
    return Ended::Ended;
}

bool connect_succeeded(socket_t sock) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so ask once per attempt: a second call could report success
    // for a failed connect. The error goes into errno for the caller, and success leaves 0 there.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
    errno = err;
    return err == 0;
}

// True means that a signal cut the sleep short; a full sleep and a wake-up through wake_fd both
// give false. A span of 1500000 becomes 1 s and 500000000 ns. With a negative wake_fd no
// descriptor is watched and this is a plain sleep.
bool sleep_for(int wake_fd, int64_t microseconds) {
    timespec span{static_cast<time_t>(microseconds / 1000000),
                  static_cast<long>(microseconds % 1000000) * 1000};
    pollfd p{wake_fd, POLLIN, 0};
    return ::ppoll(&p, wake_fd >= 0 ? 1 : 0, &span, nullptr) < 0 && errno == EINTR;
}

// False means that poll itself failed, with errno set; a timeout is a success with ready set to
// Timeout. A negative timeout waits without end.
bool poll_sockets(Waited* handles, std::size_t count, const Wake* wake, int timeout_ms,
                  Ready& ready) {
    const int wake_fd = wake ? wake->fd() : NO_FD;
    std::vector<pollfd> fds =
        poll_list<pollfd>(handles, count, wake_fd, POLLIN, POLLOUT, [](int fd) { return fd; });
    const int64_t until = monotonic_ns() + int64_t(timeout_ms) * 1000000;
    for (int left = timeout_ms;;) {
        const int n = ::poll(fds.data(), fds.size(), left);
        if (n >= 0) {
            ready = poll_found(n, handles, count, wake_fd, fds);
            return true;
        }
        if (errno != EINTR)
            return false;
        if (timeout_ms >= 0) {
            // After a signal, only the time left is waited, or repeated signals could stretch the
            // wait forever. With 1000 ms asked and 300.5 ms gone, 699 remain. Division cuts toward
            // zero, so being 0.4 ms late still gives 0 and one last look without waiting.
            left = static_cast<int>((until - monotonic_ns()) / 1000000);
            if (left < 0) {
                ready = Ready::Timeout;
                return true;
            }
        }
    }
}

socket_t take_peer(socket_t listening, std::string& peer_text, bool& again) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const socket_t peer =
        ::accept4(listening, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (peer >= 0) {
        peer_text = address_text(reinterpret_cast<sockaddr*>(&from), len);
        return peer;
    }
    // These failures concern one connection or one moment, not the listener: a signal, a peer that
    // left before it was accepted, or nobody waiting. The caller may simply accept again. again is
    // not written on success.
    again = errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK;
    return NO_SOCKET;
}

uint64_t saved_error() {
    // Going through uint32_t keeps a negative code from spreading its sign over the upper half;
    // restore_error narrows it back the same way.
    return uint64_t(uint32_t(errno));
}

void restore_error(uint64_t saved) {
    errno = int(uint32_t(saved));
}

} // namespace sys

void close_socket(socket_t sock) {
    if (sock >= 0)
        ::close(sock);
}

// The two timeouts make a blocking send or receive return after CHECK_PEER_S seconds with EAGAIN,
// which io_result reports as WouldBlock, so the caller gets a regular chance to look at the peer.
// TCP_NODELAY sends small writes without waiting for earlier ones to be acknowledged.
void tune_connected(socket_t sock) {
    timeval check{sys::CHECK_PEER_S, 0};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &check, sizeof check);
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &check, sizeof check);
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    // A silent peer is given up after the idle time plus 6 unanswered probes, one per interval.
    int idle = sys::KEEPALIVE_IDLE_S, interval = sys::KEEPALIVE_INTERVAL_S, count = 6;
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// Grows a buffer but does not shrink one. A buffer that is already big enough is left alone,
// because setting a size by hand turns off Linux's automatic tuning for it.
void ensure_buffer(socket_t sock, bool receiving, int bytes) {
    const int option = receiving ? SO_RCVBUF : SO_SNDBUF;
    int current = 0;
    socklen_t len = sizeof current;
    if (getsockopt(sock, SOL_SOCKET, option, &current, &len) == 0 && current >= bytes)
        return;
    setsockopt(sock, SOL_SOCKET, option, &bytes, sizeof bytes);
}

void reset_on_close(socket_t sock) {
    // Lingering switched on with a time of 0 makes the later close drop unsent data and send a
    // reset instead of an orderly end.
    linger abort_now{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
}

void set_blocking(socket_t sock, bool blocking) {
    // The present flags are read first so that the others survive. They belong to the open socket,
    // so duplicates of this descriptor change mode too.
    int flags = fcntl(sock, F_GETFL);
    if (flags >= 0)
        fcntl(sock, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Without wait, this one call does not block, whatever mode the socket is in; wait does not make a
// non-blocking socket block. MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE. The
// count may be less than length.
Io send(socket_t sock, const void* buffer, std::size_t length, bool wait) {
    for (;;) {
        ssize_t n = ::send(sock, buffer, length, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (n < 0 && errno == EINTR)
            continue;
        Io io = io_result(n);
        if (io.status == Io::Closed) // a send of 0 bytes takes nothing; no end of stream
            io.status = Io::Failed;
        return io;
    }
}

// Closed means that the peer has ended its stream. A length of 0 would give the same answer, so
// ask for at least one byte.
Io receive(socket_t sock, void* buffer, std::size_t length, bool wait) {
    for (;;) {
        ssize_t n = ::recv(sock, buffer, length, wait ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return io_result(n);
    }
}

bool shutdown_write(socket_t sock) {
    return ::shutdown(sock, SHUT_WR) == 0;
}

void shutdown_both(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
}

bool has_peer_info() {
#ifdef TCP_INFO
    return true;
#else
    return false;
#endif
}

bool peer_info(socket_t sock, PeerInfo& info) {
#ifdef TCP_INFO
    tcp_info tcp{};
    socklen_t len = sizeof tcp;
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &tcp, &len) < 0)
        return false;
    info.last_ack_ms = tcp.tcpi_last_ack_recv;
    // Probes count as well: a peer whose window is shut may have nothing unacknowledged while
    // probes to it go unanswered.
    info.data_in_flight = tcp.tcpi_unacked > 0 || tcp.tcpi_probes > 0;
    return true;
#else
    (void)sock;
    (void)info;
    return false;
#endif
}

// ---- zero copy -----------------------------------------------------------------------------

namespace {

// sendfile has no MSG_NOSIGNAL: while it runs, SIGPIPE is held back on this thread and a
// pending one is taken away afterwards, so a vanished peer is an error, not a killed process.
class SigpipeHold {
  public:
    SigpipeHold() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeHold() {
        // The draining loop ends with an error from sigtimedwait, which would otherwise hide the
        // errno of the sendfile that the caller is about to read.
        const int saved = errno;
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        timespec zero{0, 0};
        // Has to come before the old mask returns: a SIGPIPE still pending at that moment would be
        // delivered and could end the process. The zero timeout means that it does not wait for
        // one.
        while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

  private:
    // This thread's mask from before, so a SIGPIPE that was blocked already stays blocked. The
    // object must be destroyed on the thread that made it.
    sigset_t old_;
};

constexpr int SPLICE_PIPE_SIZE = 1 << 20;

} // namespace

bool has_zero_copy() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

// Sends from the given offset without moving the file's own position. Closed here means that the
// file has no bytes at that offset, for example because it became shorter.
Io send_file(socket_t sock, fd_t file, int64_t offset, std::size_t length) {
#ifdef __linux__
    SigpipeHold hold;
    for (;;) {
        // Set afresh for each try, because sendfile writes the new offset into it.
        off_t at = static_cast<off_t>(offset);
        ssize_t n = ::sendfile(sock, file, &at, length);
        if (n < 0 && errno == EINTR)
            continue;
        Io io = io_result(n);
        return io;
    }
#else
    (void)sock;
    (void)file;
    (void)offset;
    (void)length;
    errno = ENOSYS;
    return {Io::Failed, 0};
#endif
}

Splice::~Splice() {
    close(read_);
    close(write_);
}

// Makes the pipe on first use and keeps it, so repeated calls cost nothing. take calls it itself.
bool Splice::ready() {
    if (read_ >= 0)
        return true;
#ifdef __linux__
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return false;
    read_ = fds[0];
    write_ = fds[1];
    // The system may refuse 1 MiB (1 << 20), so the size really granted is asked back. If even
    // that fails, 65536, the usual Linux pipe size, is assumed.
    fcntl(fds[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
    capacity_ = fcntl(fds[1], F_GETPIPE_SZ);
    if (capacity_ <= 0)
        capacity_ = 65536;
    return true;
#else
    errno = ENOSYS;
    return false;
#endif
}

// Moves bytes from the socket into the pipe without copying them through user memory. The count
// returned must go to give before the next take, or the bytes of both would mix in the pipe.
Io Splice::take(socket_t sock, std::size_t length) {
#ifdef __linux__
    if (!ready()) {
        errno = ENOSYS;
        return {Io::Failed, 0};
    }
    // More than the pipe holds cannot be taken in one go, so the caller gets a smaller count and
    // comes back for the rest.
    if (length > std::size_t(capacity_))
        length = std::size_t(capacity_);
    for (;;) {
        ssize_t n =
            ::splice(sock, nullptr, write_, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        return io_result(n);
    }
#else
    (void)sock;
    (void)length;
    errno = ENOSYS;
    return {Io::Failed, 0};
#endif
}

// Moves count bytes from the pipe to the file at its current position. count must not exceed what
// take put in: the pipe's read end blocks when it is empty.
bool Splice::give(fd_t file, int64_t count, void* scratch, std::size_t scratch_size) {
    int64_t left = count;
    bool ok = true;
    int failure = 0;
#ifdef __linux__
    while (left > 0) {
        ssize_t m =
            ::splice(read_, nullptr, file, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0) {
            // A splice that moves nothing sets no errno, so ENOSPC stands in for it. The code is
            // kept aside because the draining reads below can change errno.
            failure = m == 0 ? ENOSPC : errno;
            ok = false;
            break;
        }
        left -= m;
    }
#endif
    // What the file refused still leaves the pipe, or the next take would hand it on.
    while (left > 0) {
        // If 100000 bytes were due and the file took 60000, the 40000 left are read away in
        // pieces: with a scratch of 16384 these are 16384, 16384 and 7232. The result is still
        // false.
        const std::size_t chunk = left < int64_t(scratch_size) ? std::size_t(left) : scratch_size;
        ssize_t m = ::read(read_, scratch, chunk);
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0)
            break;
        left -= m;
    }
    if (!ok)
        errno = failure;
    return ok;
}

// ---- the console ---------------------------------------------------------------------------

namespace {

int query_columns() {
    winsize ws{};
    // A terminal that reports no width tells us nothing; size the bar as for no console.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) < 0 || ws.ws_col == 0)
        return -1;
    return ws.ws_col;
}

// The width is asked once, and again only after the terminal says it changed.
std::atomic<bool> g_columns_stale{true};
// Holds -1 as long as no width is known.
std::atomic<int> g_columns{-1};

// Runs as a signal handler, so it does no more than set a flag; the ioctl waits for the next
// console_width.
void note_resize(int) {
    g_columns_stale.store(true);
}

} // namespace

int console_width() {
    static std::once_flag watch;
    std::call_once(watch, [] {
        // Only where nobody else took the signal.
        struct sigaction old {};
        // With SA_SIGINFO set, the handler is kept in the other field, so sa_handler alone would
        // not prove that the default is in place.
        if (sigaction(SIGWINCH, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
            !(old.sa_flags & SA_SIGINFO)) {
            struct sigaction on {};
            on.sa_handler = note_resize;
            on.sa_flags = SA_RESTART;
            sigemptyset(&on.sa_mask);
            sigaction(SIGWINCH, &on, nullptr);
        }
    });
    // The flag is cleared before the terminal is asked, so a resize during the query sets it again
    // and the next call asks once more. In the other order that resize would be lost.
    if (g_columns_stale.exchange(false))
        g_columns.store(query_columns());
    return g_columns.load();
}

bool is_terminal(int stream) {
    return ::isatty(stream) == 1;
}

bool is_regular(int stream) {
    struct stat st;
    return ::fstat(stream, &st) == 0 && S_ISREG(st.st_mode);
}

// Tells whether two streams lead to the same file or device, such as output and errors on one
// terminal. A stream that cannot be examined matches nothing.
bool same_place(int a, int b) {
    struct stat sa, sb;
    if (::fstat(a, &sa) < 0 || ::fstat(b, &sb) < 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

bool wait_writable(int stream, const Wake* wake, bool once) {
    if (once) {
        pollfd p{stream, POLLOUT, 0};
        // A broken pipe also counts here, as poll reports errors without being asked; the write
        // that follows then brings out the real error.
        return ::poll(&p, 1, 0) == 1;
    }
    return wait(stream, WRITABLE, wake, -1) == Ready::Yes;
}

std::size_t stream_room() {
    // Once poll has seen room, a write of at most PIPE_BUF fits a pipe without waiting.
    return PIPE_BUF;
}

// A result of 0 means that a non-blocking stream has no room now and the caller should wait; a
// negative one is a real error.
int64_t write_stream(int stream, const void* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::write(stream, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        return n;
    }
}

void prepare_standard_streams() {
    // Lowest numbers first: open() takes the lowest free one, so each hole is filled in turn.
    for (int fd = 0; fd <= 2; ++fd) {
        // A closed standard stream is filled with /dev/null, or the next file opened would take
        // its number and receive stray output. With 0 and 2 closed, the first open gets 0, stream
        // 1 is skipped, and the next open gets 2.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got < 0)
            break;
        if (got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
    // A write past a file-size limit then fails with EFBIG, reported for its file, instead of
    // ending the process without a word.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

struct StopSignals::Impl {
    sigset_t signals;
    // Tells the layer's own SIGUSR1 from one sent by somebody else; the destructor sets it before
    // it sends the signal.
    std::atomic<bool> over{false};
    std::thread watcher;
};

StopSignals::StopSignals(std::function<void(StopSignal)> on_stop,
                         std::function<void(StopSignal)> on_late, int64_t grace_ms)
    : impl_(new Impl) {
    // Blocked before any thread starts, so every thread inherits the mask and none of them
    // takes a signal instead; SIGUSR1 is the layer's own "the work is over".
    sigemptyset(&impl_->signals);
    sigaddset(&impl_->signals, SIGINT);
    sigaddset(&impl_->signals, SIGTERM);
    sigaddset(&impl_->signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &impl_->signals, nullptr);
    // The thread holds the Impl pointer rather than this; the destructor joins the thread before
    // it deletes the Impl.
    Impl* impl = impl_;
    impl_->watcher = std::thread([impl, on_stop, on_late, grace_ms] {
        int sig = 0;
        while (sigwait(&impl->signals, &sig) == 0) {
            if (sig == SIGUSR1) {
                if (impl->over.load())
                    return;
                continue; // someone else's SIGUSR1 must not end the watch
            }
            break;
        }
        const StopSignal which = sig == SIGTERM ? TERMINATE : INTERRUPT;
        // Runs on the watcher thread, not inside a signal handler, so the callback may take locks
        // and allocate.
        on_stop(which);
        // 2500 ms becomes 2 s and 500000000 ns.
        const timespec grace{static_cast<time_t>(grace_ms / 1000),
                             static_cast<long>(grace_ms % 1000) * 1000000};
        for (;;) {
            int got = sigtimedwait(&impl->signals, nullptr, &grace);
            if (got == SIGUSR1 && impl->over.load())
                return;
            // EAGAIN means that the grace time ran out with no signal, so the work did not end by
            // itself and on_late is called, once. If the destructor comes first, its SIGUSR1 ends
            // the thread and on_late is not called.
            if (got < 0 && errno == EAGAIN) {
                on_late(which);
                return;
            }
        }
    });
}

StopSignals::~StopSignals() {
    // The order matters: the flag before the signal, or the watcher would take SIGUSR1 for a
    // stranger's and go on waiting; the join before the delete, as the thread still uses the Impl.
    impl_->over.store(true);
    pthread_kill(impl_->watcher.native_handle(), SIGUSR1);
    impl_->watcher.join();
    delete impl_;
}

bool read_secret_line(const char* prompt, std::string& line) {
    // Talks to the terminal itself, so it works even when the standard streams are redirected.
    // O_NOCTTY keeps the open from making it the controlling terminal.
    Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (tty.fd < 0)
        return false;
    termios saved{};
    const bool terminal = tcgetattr(tty.fd, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // ECHONL still shows the newline while the typed characters stay hidden, so later output
        // starts on a fresh line. TCSAFLUSH drops what was typed before echo went off.
        quiet.c_lflag |= ECHONL;
        tcsetattr(tty.fd, TCSAFLUSH, &quiet);
    }
    if (::write(tty.fd, prompt, strlen(prompt)) < 0) {
        // The prompt is a courtesy; the line is what counts.
    }
    line.clear();
    bool ok = true;
    for (char c;;) {
        ssize_t n = ::read(tty.fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // An input that ends without a newline still counts as a line if something was typed;
            // an empty end or a read error does not.
            ok = n == 0 && !line.empty();
            break;
        }
        if (c == '\n')
            break;
        line += c;
    }
    // The loop is left by break alone, so success, end of input and errors all come through here
    // and echo is restored.
    if (terminal)
        tcsetattr(tty.fd, TCSAFLUSH, &saved);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return ok;
}

namespace {

// Reports the full size as written, so the C library sees no short write and does not flag an
// error on the stream.
ssize_t write_cookie(void* cookie, const char* data, size_t size) {
    reinterpret_cast<StreamWrite>(cookie)(data, size);
    return static_cast<ssize_t>(size);
}

} // namespace

// The function itself is the cookie (POSIX holds function pointers in a void*, as dlsym
// does): the C library frees the stream at exit, and nothing of ours is left behind with it.
std::FILE* stream_over(StreamWrite write) {
    return fopencookie(reinterpret_cast<void*>(write), "w",
                       {nullptr, write_cookie, nullptr, nullptr});
}

void flush_stream(std::FILE* stream) {
    fflush(stream);
}

// Failure has two forms: not_folder is set and why stays as it was, or why holds the system's
// reason. A link to a folder passes, because stat follows it.
bool may_enter_folder(const char* path, bool& not_folder, std::string& why) {
    not_folder = false;
    struct stat st;
    if (::stat(path, &st) < 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        not_folder = true;
        return false;
    }
    if (::access(path, X_OK) < 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

std::string current_directory() {
    // With a null buffer the C library allocates one of the right size, which has to be freed
    // here. An empty result means that the directory could not be determined.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr)
        return std::string();
    std::string path(cwd);
    std::free(cwd);
    return path;
}

} // namespace plat
