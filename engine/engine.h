// SPDX-License-Identifier: MIT
// What a front end needs of the engine: one transfer, its stop, its sinks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
namespace plat {
bool start_socket_library();
void stop_socket_library();
} // namespace plat
#endif

namespace engine {

constexpr uint16_t DEFAULT_PORT = 1121;

enum class Role { Client, Server };
enum class Direction { Receive, Send };
enum class Outcome { Normal, Fatal, Stopped };

// How far the whole transfer is. Totals come from the sending end: at the sending end as it
// counts its list, at the receiving end once a Ferrik peer has told them.
struct OverallProgress {
    int64_t files_done = 0; // files ended: moved, skipped or failed
    int64_t bytes_done = 0; // of the files' bytes, skipped ones and resumed parts included
    // -1 until the count is complete; meanwhile the count so far ("counting...").
    int64_t files_total = -1;
    int64_t bytes_total = -1;
    int64_t files_counted = 0;
    int64_t bytes_counted = 0;
    double rate = 0;           // bytes per second, lately
    int64_t seconds_left = -1; // -1: not known
};

// The whole transfer's progress as one line, the same on the console and in the window:
// "42%  file 3 of 10  1,234,567 of 2,939,000 bytes  1.2 M/s  ETA 0:01"; while the sending end
// still counts, "counting… " and the count so far; empty while there is neither.
std::string overall_text(const OverallProgress& progress);

class KeptPort;

struct TransferRequest {
    Role role = Role::Server;
    Direction direction = Direction::Receive;
    std::string host; // Client role only, as given to the resolver
    uint16_t port = DEFAULT_PORT;
    std::string port_text; // shown in "Connecting to HOST:PORT"
    std::string folder;    // where the transfer works; empty or failing: the current directory
    float rate_limit = 0;  // bytes per second, 0: none
    // Speak only the conversation that every peer knows: offer and accept nothing faster.
    bool plain = false;
    // Send: the entry at an index, asked afresh before each item; nullopt ends the list. Also
    // asked, at the same time, from the thread that counts the list for `overall`.
    std::function<std::optional<std::string>(std::size_t)> entry;
    // Told the "Connecting to ..." and "Waiting for connexion ..." texts as they are shown.
    std::function<void(const std::string&)> announce;
    // Told the whole transfer's progress on the transfer's thread, a few times a second and
    // when a file ends; must not block. Empty: nobody asks.
    std::function<void(const OverallProgress&)> overall;
    // Files of equal size are compared by digest before they are skipped (two Ferrik ends).
    bool checksum = false;
    // Only the peer that knows this code gets in; empty: anyone, as every peer expects.
    std::string code;
    // Server role: listen only on this address; empty: every address of both families.
    std::string bind_address;
    // Each file's progress bar on the log; false: left out, the log's lines stay as they are
    // (a front end that draws the whole transfer's progress instead).
    bool file_bar = true;
    // Told on the transfer's thread once the peer is there (and has proved the code).
    std::function<void()> connected;
    // The status sink: told each status text (UTF-8) on the transfer's thread; must not block.
    // Empty: the texts are dropped.
    std::function<void(const std::string&)> status;
    // Server role: the end announces itself on the local network while it waits (peers.h),
    // unless FERRIK_NO_ANNOUNCE is set.
    bool announce_self = true;
    // Server role: the port that stays for the next transfer; nullptr: this transfer's own.
    KeptPort* kept_port = nullptr;
    // Where the log and the error lines go; nullptr: standard output and standard error.
    FILE* log_out = nullptr;
    FILE* log_err = nullptr;
};

struct TransferResult {
    Outcome outcome = Outcome::Normal;
    bool item_errors = false; // an "ERROR: " line was printed during the transfer
    // Fatal: the "FATAL ERROR: " line's message and error text, without the prefix.
    std::string fatal_text;
    int64_t files_moved = 0;   // files whose data began to move
    int64_t files_skipped = 0; // files skipped as complete
    int64_t bytes_moved = 0;   // bytes of the files that completed, and of one cut short
    int64_t files_failed = 0;  // files that the peer could not store
    // The "ERROR: " lines as printed, without their line end; the first MAX_ERROR_LINES.
    std::vector<std::string> error_lines;
    static constexpr std::size_t MAX_ERROR_LINES = 1000;
};

struct TransferState;

// A listening end's port that stays open from one transfer to the next: each request of
// those transfers names it, the first opens it. While a transfer runs, a peer that comes too
// is turned away (a Ferrik peer is told that this end is busy).
class KeptPort {
  public:
    KeptPort();
    ~KeptPort();
    KeptPort(const KeptPort&) = delete;
    KeptPort& operator=(const KeptPort&) = delete;
    // Whether a transfer opened it.
    bool is_open() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// One transfer: its stop, its socket, its error count, its walk through the trees. Made by
// the caller, used by run_transfer; two of them run side by side without touching each other.
class Transfer {
  public:
    Transfer();
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Any thread, any time, any number of times: ends the transfer at once and silently. A
    // stop that comes before the transfer has its socket, or before it runs, is kept.
    void request_stop();
    bool stop_requested() const;

    TransferState& state() { return *state_; }

  private:
    std::unique_ptr<TransferState> state_;
};

TransferResult run_transfer(Transfer& transfer, const TransferRequest& request);

// A fresh code from the system's random source, in groups that read well aloud
// ("7KQM-2XWD-9TPA"); empty if the random source cannot be used.
std::string new_code();
// The code as the ends compare it: letters in upper case, no spaces and no dashes.
std::string normalize_code(const std::string& code);
// The fewest characters that a code has as the ends compare it: one with fewer is refused at
// the front ends as too easy to guess.
constexpr std::size_t SHORTEST_CODE = 8;

// "ERROR: <message>: <strerror(errno)>" on standard error; returns. A front end's own, outside
// any transfer: it counts for none.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Starting and ending the platform's socket library: nothing to do on POSIX, Winsock on
// Windows.
#ifdef _WIN32
inline bool start_socket_library() {
    return plat::start_socket_library();
}
inline void stop_socket_library() {
    plat::stop_socket_library();
}
#else
inline bool start_socket_library() {
    return true;
}
inline void stop_socket_library() {}
#endif

// The files and bytes of one item of a list (a file, or a directory's tree), counted on a
// thread of its own the way a Send counts its list: for a front end that shows the sizes of
// its list before anything is sent. Destroying it ends the count.
class ItemCount {
  public:
    explicit ItemCount(const std::string& path);
    ~ItemCount();
    ItemCount(const ItemCount&) = delete;
    ItemCount& operator=(const ItemCount&) = delete;

    // Any thread. The count so far; finished once it has ended, complete unless the tree was
    // too deep to count to its end.
    bool finished() const;
    bool complete() const;
    int64_t files() const;
    int64_t bytes() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace engine
