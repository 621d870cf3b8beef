// SPDX-License-Identifier: MIT
// Every call into the operating system that the engine and the front ends make. One
// implementation per system (posix.cpp here); callers see only what is declared below:
// handles are small numbers of the layer, names cross it as UTF-8, and a failure leaves its
// code (the <cerrno> values) and text behind for error() and error_text().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <cerrno>
// Codes that the engine sets and that the Windows C library does not name.
#ifndef ESTALE
#define ESTALE 160
#endif
#endif

namespace plat {

// ---- errors --------------------------------------------------------------------------------

// The code of the calling thread's last failure, as <cerrno> names it.
int error();
void set_error(int code);
// The system's text for a code, without a line end.
std::string error_text(int code);
inline std::string error_text() {
    return error_text(error());
}

// Whether the file system can hold an entry of this name (one part of a path, as received).
// False with error() set, and then error_text() is "Invalid name".
#ifdef _WIN32
constexpr int INVALID_NAME = 161;
bool name_holdable(const char* name);
#else
inline bool name_holdable(const char*) {
    return true;
}
#endif

// ---- handles -------------------------------------------------------------------------------

// A file, a directory or a pipe end. CURRENT_DIR: the process's current directory, where a
// directory handle is asked for.
using fd_t = int;
constexpr fd_t NO_FD = -1;
constexpr fd_t CURRENT_DIR = -100;
// False with error() where the system reports a failure, such as written data that did not
// reach the disk; the handle is gone either way.
bool close(fd_t fd);
// A second handle of the same open file or directory, closed on its own; NO_FD on failure.
fd_t duplicate(fd_t fd);

// A handle that closes itself, so no way out of a transfer leaks one.
class Fd {
  public:
    Fd() = default;
    explicit Fd(fd_t f) : fd(f) {}
    ~Fd() { reset(); }
    void reset(fd_t f = NO_FD) {
        if (fd >= 0)
            plat::close(fd);
        fd = f;
    }
    fd_t release() {
        fd_t f = fd;
        fd = NO_FD;
        return f;
    }
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    fd_t fd = NO_FD;
};

// ---- files and directories -----------------------------------------------------------------

enum class Kind { Regular, Directory, Link, Other, Unknown };

struct Time {
    int64_t sec = 0;
    long nsec = 0;
};

struct FileInfo {
    Kind kind = Kind::Unknown;
    int64_t size = 0;
    Time mtime, atime;
    uint64_t dev = 0, ino = 0; // together, which file it is
    uint32_t links = 0;        // the names it has; 0: not known
    // The read, write and execute bits of owner, group and others where the system has them
    // (HAS_MODES), else 0.
    uint32_t mode = 0;
};
#ifdef _WIN32
constexpr bool HAS_MODES = false;
#else
constexpr bool HAS_MODES = true;
#endif

bool stat(fd_t fd, FileInfo& info);
// follow: through a link at the end of the name.
bool stat_at(fd_t dir, const char* name, bool follow, FileInfo& info);

// A file to read, following links (a sent tree is the user's own layout); never blocks on a
// FIFO. Gives NO_FD on failure.
fd_t open_read(fd_t dir, const char* name);
// A file to write, never through a link: create makes it where nothing is, not even a link,
// with the permission bits of mode less those of the creation mask (where the system has them).
fd_t open_write(fd_t dir, const char* name, bool create, uint32_t mode = 0666);
// A new file in dir that has no name yet, so that no one sees it before name_unnamed; NO_FD
// where the system or its file system makes none (open_write is the way there).
fd_t open_unnamed(fd_t dir, uint32_t mode = 0666);
// Gives a file of open_unnamed its name; false with error() == EEXIST where something of
// that name is there already.
bool name_unnamed(fd_t file, fd_t dir, const char* name);
// A directory handle to open entries through. follow: through a link at the end of the name.
fd_t open_dir(fd_t dir, const char* name, bool follow);
// A directory to list (and to open its entries through).
fd_t open_listable(fd_t dir, const char* name);
// False with error() == EEXIST where something of that name is there already. The mode's
// permission bits less the creation mask, where the system has them.
bool make_dir(fd_t dir, const char* name, uint32_t mode = 0777);
// Whether the calling process may enter the directory, and make entries in it.
bool may_enter(fd_t dir);
bool may_create_in(fd_t dir);

// An advisory lock that another process (or another handle) cannot take; busy: it has one.
bool try_lock(fd_t file, bool& busy);
bool seek(fd_t file, int64_t offset);
// Counts, or -1; interrupted calls are taken again.
int64_t read(fd_t fd, void* buffer, std::size_t length);
int64_t write(fd_t fd, const void* buffer, std::size_t length);
// All `length` bytes at the file's position: 0, or the errno of the write that failed
// (ENOSPC for one that took nothing).
inline int write_fully(fd_t fd, const void* buffer, std::size_t length) {
    const char* p = static_cast<const char*>(buffer);
    while (length > 0) {
        const int64_t n = write(fd, p, length);
        if (n <= 0)
            return n == 0 ? ENOSPC : error();
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}
// OMIT_NSEC leaves that time as it is.
constexpr long OMIT_NSEC = -2;
bool set_times(fd_t file, Time atime, Time mtime);
bool set_times_at(fd_t dir, const char* name, Time atime, Time mtime);
bool touch_at(fd_t dir, const char* name); // both times to now
// The file will be read from start to end.
void advise_sequential(fd_t file);
// Up to length bytes from offset on. Where the system has no such call the position moves to
// where the read ended, so callers read only up to where they go on.
int64_t read_at(fd_t fd, void* buffer, std::size_t length, int64_t offset);
bool truncate(fd_t file, int64_t size);
// Sets the read, write and execute bits (where the system has them; elsewhere nothing).
bool set_mode(fd_t file, uint32_t mode);
// The bits that the process's new files and directories leave out (0 where none).
uint32_t creation_mask();

// The entries of a directory, "." and ".." included, in the order the system gives them.
class Listing {
  public:
    Listing() = default;
    // Takes the handle of open_listable.
    explicit Listing(fd_t dir);
    ~Listing();
    Listing(Listing&& other) noexcept;
    Listing& operator=(Listing&& other) noexcept;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    bool valid() const { return impl_ != nullptr; }
    // The handle to open entries through.
    fd_t fd() const;
    // The next entry's name and kind (Unknown when the listing does not say), or nullptr at
    // the end.
    const char* next(Kind& kind, uint64_t& ino);

  private:
    void* impl_ = nullptr;
};

// The name under which a directory is listed in its parent; false for the root.
bool directory_name(fd_t at, const char* path, std::string& name);

// How many handles the process may hold.
std::size_t open_files_limit();
// Raises the soft limit on open handles to the hard one.
void raise_open_files_limit();

// ---- clock and pause ----------------------------------------------------------------------

// For intervals: never set back with the wall clock.
int64_t monotonic_ns();
// The wall clock, microseconds since 1970-01-01 00:00 UTC.
int64_t wall_clock_us();

// What a stop uses to end a wait at once, from any thread.
class Wake {
  public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    void signal();
    // Takes back what signal() did, for a wake that is used again.
    void clear();
    fd_t fd() const { return read_; }

  private:
    fd_t read_ = NO_FD, write_ = NO_FD;
};

// Sleeps, unless the wake (may be nullptr) is signalled first.
void pause(const Wake* wake, int64_t microseconds);

// ---- sockets ------------------------------------------------------------------------------

// Once per process before any socket (Winsock on Windows; nothing to do on POSIX); the layer
// also starts it itself where it needs a socket first.
#ifdef _WIN32
bool start_socket_library();
void stop_socket_library();
#else
inline bool start_socket_library() {
    return true;
}
inline void stop_socket_library() {}
#endif

using socket_t = int;
constexpr socket_t NO_SOCKET = -1;

enum : short { READABLE = 1, WRITABLE = 2 };
enum class Ready { Yes, Timeout, Woken };
// Waits until the handle is readable or writable as asked, the wake is signalled or the time
// (-1: none) has passed. An error of the handle counts as ready: the call that follows tells.
Ready wait(int handle, short events, const Wake* wake, int timeout_ms);
// A handle among several to wait on: `ready` says afterwards whether it is.
struct Waited {
    socket_t sock;
    short events;
    bool ready;
};
// As wait(), for any of the handles at once.
Ready wait_any(Waited* handles, std::size_t count, const Wake* wake, int timeout_ms);

// The result of a transfer of bytes: a count, or why there is none.
struct Io {
    enum Status { Done, WouldBlock, Closed, Failed } status = Done;
    int64_t count = 0;
    bool done() const { return status == Done; }
};

// A stream socket to host:port, connected or failed; a stop (the wake) ends the wait. host
// is a literal address of either family or a name, whose addresses are tried in turn. Sets
// resolver_text to the resolver's text when the host is unknown.
enum class Connect { Connected, NoSocket, UnknownHost, Failed, Stopped };
Connect connect(const char* host, uint16_t port, const Wake* wake, socket_t& out,
                std::string& resolver_text);
// How many connections the system keeps waiting for a listening end to take them: enough that
// strangers who keep connecting do not crowd out the peer that is expected.
constexpr int LISTEN_BACKLOG = 64;
// A port listened on, for one peer after another until it is closed.
enum class Listen {
    Listening,
    Accepted,
    UnknownAddress,
    CannotBind,
    CannotListen,
    CannotAccept,
    Stopped,
    NoSocket
};
class Listening {
  public:
    Listening() = default;
    ~Listening() { close(); }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    // address empty: every address of both families (IPv4 alone where the system has no
    // IPv6); else only the addresses of that literal or name. Listening, or why not, with
    // error() set, or with resolver_text when the address is unknown.
    Listen open(uint16_t port, const std::string& address, std::string& resolver_text);
    // The next peer that connects, connected and tuned; a stop (the wake) ends the wait.
    // peer_text: its address and port as a log shows them ("192.0.2.1:5100",
    // "[2001:db8::1]:5100"). Listening when timeout_ms (-1: none) passed without one.
    Listen accept(const Wake* wake, socket_t& out, std::string& peer_text, int timeout_ms = -1);
    void close();
    // To wait on beside other handles: readable when a peer may be there.
    const std::vector<socket_t>& handles() const { return sockets_; }

  private:
    std::vector<socket_t> sockets_;
};
void close_socket(socket_t sock);
// A peer that vanishes is noticed (keep-alive), small writes are not held back.
void tune_connected(socket_t sock);
// Makes the buffer of one direction at least `bytes`, never smaller.
void ensure_buffer(socket_t sock, bool receiving, int bytes);
// Closing then resets the connection instead of ending it in order.
void reset_on_close(socket_t sock);
void set_blocking(socket_t sock, bool blocking);

Io send(socket_t sock, const void* buffer, std::size_t length, bool wait);
Io receive(socket_t sock, void* buffer, std::size_t length, bool wait);
bool shutdown_write(socket_t sock);
// Ends the connection both ways, so that a call blocked on it returns.
void shutdown_both(socket_t sock);

// Whether the system tells how long the peer has not acknowledged anything.
bool has_peer_info();
struct PeerInfo {
    uint32_t last_ack_ms = 0;    // since the peer last acknowledged
    bool data_in_flight = false; // something waits for the peer's acknowledgement
};
bool peer_info(socket_t sock, PeerInfo& info);

// Whether a file's bytes can move between the disk and a socket without a copy.
bool has_zero_copy();
// Up to length bytes of the file from offset onto the socket (non-blocking); the file's
// position stays. Failed with error() EINVAL or ENOSYS: this file or socket cannot; copy
// instead.
Io send_file(socket_t sock, fd_t file, int64_t offset, std::size_t length);
// From a socket into a file through a pipe of its own, no copy between.
class Splice {
  public:
    Splice() = default;
    ~Splice();
    Splice(const Splice&) = delete;
    Splice& operator=(const Splice&) = delete;
    // Takes up to length bytes from the socket (non-blocking) into the pipe; Failed with
    // error() EINVAL or ENOSYS: this socket cannot.
    Io take(socket_t sock, std::size_t length);
    // Gives what the pipe holds (count of the last take) to the file; false with error()
    // at the first failure, after which the rest is dropped so the pipe is empty again.
    bool give(fd_t file, int64_t count, void* scratch, std::size_t scratch_size);

  private:
    bool ready();
    fd_t read_ = NO_FD, write_ = NO_FD;
    int capacity_ = 0;
};

// ---- the console --------------------------------------------------------------------------

// Columns of the terminal on standard error, or -1 where it is none; asked again only after
// the terminal says that it changed.
int console_width();
// Whether a standard stream (1 or 2) is a terminal, a regular file, or the same place as the
// other.
bool is_terminal(int stream);
bool is_regular(int stream);
bool same_place(int a, int b);
// Waits until the stream can take bytes or the wake is signalled; false when woken, or when
// `once` and it cannot at once.
bool wait_writable(int stream, const Wake* wake, bool once);
// Bytes to a standard stream; the count taken (0: it takes none now), or -1.
int64_t write_stream(int stream, const void* data, std::size_t size);
// The most that a stream that had room takes in one write without waiting.
std::size_t stream_room();
// Closed standard streams get the null device, so no handle of the program takes their place;
// a write past a file-size limit fails instead of ending the process.
// A program without a console of its own (the window) writes its log to the console it was
// started from, where there is one; elsewhere nothing to do.
#ifdef _WIN32
void attach_parent_console();
#else
inline void attach_parent_console() {}
#endif
void prepare_standard_streams();

// A line typed at the controlling terminal (not standard input, which may carry data), the
// prompt shown there and the typing not echoed; false with error() where there is no
// terminal.
bool read_secret_line(const char* prompt, std::string& line);

// A stdio stream whose every write goes to `write`, in order; it lasts as long as the process.
// Windows' C library has no stream over functions of the program's own: there a pipe's reader
// thread calls `write`, and what the streams hold at exit still reaches it before the end.
using StreamWrite = void (*)(const char* data, std::size_t size);
std::FILE* stream_over(StreamWrite write);
// fflush, and then until `write` has had all of it.
void flush_stream(std::FILE* stream);

// ---- what the window asks -------------------------------------------------------------------

// Whether the folder can be entered; else `not_folder` when something else stands there, or
// the C library's text for why not in `why`.
bool may_enter_folder(const char* path, bool& not_folder, std::string& why);
#ifndef _WIN32
// Of any length the system allows; empty where there is none. (Windows: Qt's own serves.)
std::string current_directory();
#endif
// Lets the window that this process hands its paths to come to the front.
#ifdef _WIN32
void allow_foreground_window();
#else
inline void allow_foreground_window() {}
#endif

// Ctrl-C and SIGTERM (or their equivalents), taken on a thread of the layer's, so nothing runs
// in a signal's own context: on_stop gets which one came; on_late, on the same thread, when
// the program's work has not ended grace_ms after it.
enum StopSignal { INTERRUPT = 1, TERMINATE = 2 };
class StopSignals {
  public:
    // Before any other thread starts, so that none of them takes the signals instead.
    StopSignals(std::function<void(StopSignal)> on_stop, std::function<void(StopSignal)> on_late,
                int64_t grace_ms);
    // The work is over: no on_late from now on.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    struct Impl;
    Impl* impl_;
};

} // namespace plat
