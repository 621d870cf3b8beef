// SPDX-License-Identifier: MIT
// The state of one transfer, and how a stop reaches whatever the transfer is blocked on.
#pragma once

#include "engine/internal.h"

#include "engine/channel.h"
#include "engine/digest.h"
#include "engine/engine.h"
#include "engine/received.h"
#include "engine/wire.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace engine {

using Fd = plat::Fd;

// Thrown by fatal_error and by a stop; caught by the transfer runner only.
class TransferAborted : public std::exception {
  public:
    explicit TransferAborted(bool stopped_, std::string text_ = {})
        : stopped(stopped_), text(std::move(text_)) {}
    const char* what() const noexcept override { return text.c_str(); }

    bool stopped;     // the user's stop: nothing was printed
    std::string text; // otherwise the fatal line's message and error text
};

struct TimeValue {
    int32_t sec;  // whole seconds since 1970-01-01 00:00 UTC
    int32_t usec; // 0 to 999999
};

struct TransferState;
// Seams of a transfer for the clock, the rate-limit pause and the console width, so tests run
// without waiting real seconds. A pause is the transfer's, so that its stop can end it.
using ClockFn = void (*)(TimeValue* tv);
using SleepFn = void (*)(TransferState& t, int64_t microseconds);
using ConsoleWidthFn = int (*)(); // columns, or -1 when standard error is no terminal

// The record of a transfer's current file (TransferState::progress).
struct TransferProgress {
    float rate_limit;         // bytes per second; 0 or less: none
    uint32_t window_bytes[8]; // the rate ring
    int32_t window_ms[8];
    int64_t total_size;
    int64_t done_bytes;
    const char* file_name; // borrowed until progress_finish returns
    char bar[512];
    int64_t resume_offset;
    TimeValue start_time;
    TimeValue window_start;
    int32_t ring_index;
};

class Counter;
// Files by device and inode, about 8 bytes each. A file with one link in a directory that
// the transfer does not come back to once it has left it (in the streamed conversation the
// sending end announces every directory once) is kept with that directory, and dropped with
// it; the rest (files of the folder itself, of the one-answer conversation, with more links,
// or on another device than their directory) for the whole transfer.
class WrittenFiles {
  public:
    struct Id {
        uint64_t dev;
        uint64_t ino;
    };
    // in: the file's directory, where it is dropped with it; nullptr: kept for the transfer.
    bool count(const Id& id, const ReceivedDir* in = nullptr) const;
    void insert(const Id& id, uint32_t links = 0, ReceivedDir* in = nullptr);
    void clear() { kept_.clear(); }

  private:
    NodeSet kept_;
};

class StreamSender;
struct StreamSenderDeleter {
    void operator()(StreamSender* s) const;
};

// The receive's short active wait (protocol.cpp): how it fared lately.
struct ReceiveSpin {
    int dry = 0;  // active waits in a row that found nothing
    int rest = 0; // blocking waits left before an active one is tried again
};

// Who owns what: the stop is the one part that any thread may touch; everything else is the
// transfer's own thread's. The runner opens and closes the socket and the folder and reads the
// counts into the result; the reporters and the log count the error lines; tree.cpp
// negotiates the conversation; tree.cpp, stream.cpp and files.cpp receive and send;
// progress.cpp keeps the display and the pace.
struct TransferState {
    TransferState();
    ~TransferState();

    // ---- the stop and the socket ------------------------------------------------------
    // Any thread.
    void request_stop();
    bool stop_requested() const { return stop_.load(); }
    // The one way out of the engine on a stop.
    void throw_if_stopped() const;
    // Waits until the channel is ready for `events` (plat::READABLE, plat::WRITABLE) or the
    // transfer is stopped; false when timeout_ms (-1: none) passed first.
    bool wait_ready(Channel& channel, short events, int timeout_ms = -1) const;
    // The rate-limit pause; a stop ends it at once.
    void pause(int64_t microseconds) const;
    // The connected socket, which a stop shuts down so that blocking calls return.
    void register_socket(socket_t sock);
    void unregister_and_close(socket_t sock);

    // What both conversations read and write through.
    std::unique_ptr<Channel> channel;
    // What ends a wait of this transfer at once: a stop.
    plat::Wake wake;
    ReceiveSpin spin;
    // The folder everything is relative to; -1: the process's current directory.
    Fd folder;

    // ---- the log and the result ---------------------------------------------------------
    uint64_t errors = 0;                  // "ERROR: " lines printed for this transfer
    std::vector<std::string> error_lines; // the first of them, for the front end to show
    int64_t files_moved = 0, files_skipped = 0, bytes_moved = 0;
    int64_t files_failed = 0; // the peer could not store them
    bool file_moving = false; // a file's data began to move and has not ended
    // Where the log and the error lines go (log.h); nullptr: standard output and error.
    FILE* out = nullptr;
    FILE* err = nullptr;
    // The request's status sink; empty: texts are dropped.
    std::function<void(const std::string&)> status;
    // Where a log line goes that must wait for an earlier item; true: it was taken.
    std::function<bool(FILE*, const std::string&)> hold;
    // Work of the transfer that is done and not yet told (files with writer threads): told
    // before a fatal line, in its place.
    std::function<void()> settle;

    // ---- negotiation ----------------------------------------------------------------------
    // Whether this end may take up or offer the streamed conversation, and how far it got.
    bool may_stream = true;
    bool offered = false;  // sending: the offer is out
    bool accepted = false; // receiving: the offer was taken up, a confirmation may come
    bool streaming = false;
    // Between two Ferrik ends: each file's outcome, its digest and mode, directory times and
    // the totals travel too (stream.h).
    bool peer_extras = false;   // sending: the acceptance said the peer can
    bool peer_checksum = false; // and that it asks for digests before a skip
    bool peer_any_name = false; // and that its system holds names other peers decline
    bool peer_long = false;     // and that it reads names longer than the field
    bool extras = false;        // both: the confirmation said so
    bool checksum = false;      // equal sizes are compared by digest before a skip
    bool checksum_asked = false;
    // Sending: the acceptance said that the peer takes the end ahead of the outcomes; both:
    // the confirmation said so.
    bool peer_early_end = false;
    bool early_end = false;
    uint32_t creation_mask = 0; // receiving: what the process leaves out of new files
    // The file whose header carried the offer went the one-answer way; what the streamed
    // conversation still says of it waits here: sending, its handle and digest; receiving,
    // its handle (times set, still open), its digest and whether it failed.
    struct OfferedFile {
        bool active = false;
        std::string name;
        Fd file;
        int64_t size = 0;
        int32_t value = 0;
        uint32_t mode = 0;
        DigestBytes digest{};
        bool digest_known = false;
        bool failed = false;   // sending: cannot go again; receiving: failed here
        bool skipped = false;  // receiving: answered HDR_SKIP
        bool complete = false; // receiving: skipped as complete in size
        // Receiving: the size and time of the copy that it was skipped for.
        int64_t found_size = -1;
        int64_t found_time = 0;
        std::string error_text;
        DirRef dir;
    } offered_file;
    // The error text of the last "ERROR: " line, which a receiving end sends back, and the
    // count of them so far, held lines included.
    std::string last_error_text;
    uint64_t reported = 0;

    // ---- receiving --------------------------------------------------------------------------
    // The directories entered and not yet left.
    ReceivedTree received;
    // The files written in this transfer, which no later announcement may resume.
    WrittenFiles written;

    // ---- sending and the streamed sender ------------------------------------------------
    // The names of the items announced so far, as they go on the wire.
    std::unordered_set<std::string> sent_items;
    // Once streamed: the announcements that wait for their answers.
    std::unique_ptr<StreamSender, StreamSenderDeleter> sender;

    // ---- progress and pace --------------------------------------------------------------
    // The current file's display and the rate limit.
    TransferProgress progress{};
    bool file_bar = true; // the display draws its bar on the log
    // The rate limit's allowance, carried from file to file: the time (microseconds on the
    // progress clock) by which everything moved so far may have gone; INT64_MIN: nothing yet.
    int64_t pace_due_us = INT64_MIN;
    // The seams (set by tests); nullptr: the wall clock, the transfer's own pause, the console.
    ClockFn clock = nullptr;
    SleepFn sleep = nullptr;
    ConsoleWidthFn console_width = nullptr;
    // The writer threads of a receive (writers.h); negative: as many as the machine suits.
    int writers = -1;
    // When a redraw last reached a log that is no terminal (monotonic nanoseconds).
    int64_t redraw_flushed_ns = 0;
    // The per-file lines are built here, in room kept from one line to the next.
    std::string progress_line;
    // The whole transfer's (overall.h); the counter runs at a sending end.
    OverallProgress overall;
    std::function<void(const OverallProgress&)> overall_hook;
    int64_t overall_shown_ns = 0;
    int64_t rate_mark_ns = 0, rate_mark_bytes = 0;
    std::unique_ptr<Counter> counter;

    // ---- buffers ------------------------------------------------------------------------
    alignas(64) unsigned char buffer[BLOCK_SIZE];
    char received_name[NAME_BUFFER];

    int folder_fd() const { return folder.fd >= 0 ? folder.fd : plat::CURRENT_DIR; }
    // Where received entries go: the innermost directory entered, else the folder; -1 (errno
    // set) when it can no longer be opened.
    int receive_dir() { return received.fd(received.current()); }

  private:
    std::atomic<bool> stop_{false};
    std::mutex socket_mutex_;
    socket_t registered_ = plat::NO_SOCKET; // guarded by socket_mutex_
};

} // namespace engine
