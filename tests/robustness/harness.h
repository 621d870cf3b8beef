// SPDX-License-Identifier: MIT
// What the robustness tests share: ferrik-cli child processes, a relay that stands between
// two of them on 127.0.0.1, and a reading of the conversation it recorded.
#pragma once

#include "common/child_process.h"
#include "common/net.h"
#include "common/tree.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine::robust {

using testkit::check_resumable;
using testkit::compare_trees;
using testkit::free_port;
using testkit::make_file;
using testkit::pattern;
using testkit::read_file;
using testkit::TempDir;
using testkit::wait_listening;

struct ChildOptions {
    std::string folder_out; // where the child's stdout and stderr files go
    std::string name;       // prefix of those files
    int64_t file_size_limit = -1;
    int64_t open_files_limit = -1;
    bool own_process_group = false;
    int64_t open_files_hard_limit = -1; // above open_files_limit, when >= 0
};

// A ferrik-cli process with its log in files.
class Cli {
  public:
    Cli(const std::vector<std::string>& args, const ChildOptions& options);
    // The exit status, 128 + the signal that ended the child, or -1 when the child did not
    // end in time (it is killed then).
    int wait(int seconds = 60);
    void kill_hard() { child_.signal(SIGKILL); }
    testkit::ChildProcess& process() { return child_; }
    std::string out() const { return child_.out(); }
    std::string err() const { return child_.err(); }
    std::string describe() const; // both logs, for a failure message

  private:
    testkit::ChildProcess child_;
};

// Accepts one connection on each of two ports of 127.0.0.1 and passes bytes between them.
// Optionally cuts both connections once `cut_after` bytes have passed in total (both
// directions, in the order the lock-step conversation puts them), and optionally slows
// the stream to `rate` bytes per second.
class Relay {
  public:
    struct Options {
        int64_t cut_after = -1;
        int64_t rate = 0;
        bool record = false; // keep both streams, for transcript()
    };
    explicit Relay(Options options);
    ~Relay();
    uint16_t receiver_port() const { return ports_[0]; }
    uint16_t sender_port() const { return ports_[1]; }
    // Waits for the relay's end; false when it did not end in time.
    bool finish(int seconds = 60);
    int64_t passed() const { return passed_.load(); }
    // From now on at full speed.
    void unthrottle() { rate_.store(0); }
    bool cut() const { return cut_.load(); }
    // [0]: what the receiver sent, [1]: what the sender sent. Valid after finish().
    const std::string& stream(int side) const { return streams_[side]; }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

  private:
    void run();
    Options options_;
    int listeners_[2] = {-1, -1};
    uint16_t ports_[2] = {0, 0};
    int stop_pipe_[2] = {-1, -1};
    std::atomic<int64_t> rate_{0};
    std::atomic<int64_t> passed_{0};
    std::atomic<bool> cut_{false};
    std::atomic<bool> done_{false};
    std::string streams_[2];
    std::thread thread_;
};

// Where things happen in a recorded conversation, as positions in the total byte count.
struct Layout {
    struct Message {
        enum Kind { Header, Answer, Data } kind;
        int32_t type; // of the header or the answer
        std::string name;
        int64_t start, end;
    };
    std::vector<Message> messages;
    int64_t total = 0;
    int64_t last_answer_end = 0; // after this the sender waits for nothing more
    const Message* find(Layout::Message::Kind kind, int32_t type, const std::string& name) const;
};
Layout parse_conversation(const std::string& receiver_stream, const std::string& sender_stream);

} // namespace engine::robust
