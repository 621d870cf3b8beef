// SPDX-License-Identifier: MIT
// What the robustness tests share: trees on disk, ferrik-cli child processes, and a relay
// that stands between two of them on 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine::robust {

// A fresh folder under the system's temporary directory, removed on destruction.
class Scratch {
  public:
    Scratch();
    ~Scratch();
    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const; // made on demand
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

  private:
    std::string path_;
};

// Removes a tree by handle, so that depth and path length do not matter.
void remove_tree(const std::string& path);

// Content that differs from file to file and from offset to offset.
std::string pattern(std::size_t size, unsigned seed);
// Makes the file (and its missing parent directories) with the given modification time.
void make_file(const std::string& path, const std::string& content, int64_t mtime);
std::string slurp(const std::string& path);

// Differences between two trees: entries, kinds, bytes and file modification times.
// Empty when the copy is exact. Works by handle at any depth.
std::vector<std::string> compare_trees(const std::string& expected, const std::string& actual);
// Problems of a tree left by an interrupted transfer: each file holds a prefix of its
// source, and a file of full length carries the source's time (a later transfer skips
// it otherwise). Entries that the source lacks count as problems too.
std::vector<std::string> check_resumable(const std::string& source, const std::string& partial);

struct ChildOptions {
    std::string folder_out; // where the child's stdout and stderr files go
    std::string name;       // prefix of those files
    int64_t file_size_limit = -1;
};

// A ferrik-cli process with its log in files.
class Cli {
  public:
    Cli(const std::vector<std::string>& args, const ChildOptions& options);
    ~Cli(); // kills a child that is still running
    // The exit status, or -1 when the child did not end in time (it is killed then) or
    // died of a signal.
    int wait(int seconds = 60);
    void kill_hard();
    int pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    std::string describe() const; // both logs, for a failure message
    Cli(const Cli&) = delete;
    Cli& operator=(const Cli&) = delete;

  private:
    int pid_ = -1;
    std::string out_path_, err_path_;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();
// Waits until a process of ours listens on the port (read from /proc/net/tcp, so the
// one connection the peer accepts is not spent on finding out).
bool wait_listening(uint16_t port, int seconds = 20);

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
