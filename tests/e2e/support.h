// SPDX-License-Identifier: MIT
// Fixtures of the end-to-end tests: ferrik-cli processes, free ports, trees on disk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace engine::e2e {

using namespace std::chrono_literals;

// One ferrik-cli run; its standard output and error go to files beside each other.
// A process still running when the object goes is killed, so no test leaves one behind.
class Process {
  public:
    Process(const std::vector<std::string>& args, const std::string& log_stem);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running();
    // True when the process ended within the time.
    bool wait(std::chrono::milliseconds timeout);
    // Waits (bounded) and gives the exit status; -1 when a signal ended it or it hung.
    int exit_code(std::chrono::milliseconds timeout = 60s);
    int term_signal() const; // after wait: the signal that ended it, or 0
    void signal(int sig);
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string out_path_, err_path_;
};

// A port that was free a moment ago (the kernel's pick for port 0).
int free_port();
// Waits until something listens on the port, or the process ends, or the time passes.
bool wait_listening(int port, Process& listener, std::chrono::milliseconds timeout = 10s);

enum class Listener { Sender, Receiver };
inline void PrintTo(Listener listener, std::ostream* os) {
    *os << (listener == Listener::Sender ? "sender listens" : "receiver listens");
}

// A sending and a receiving ferrik-cli joined on 127.0.0.1, the listening one started first.
struct Pair {
    std::unique_ptr<Process> sender, receiver;
};
Pair start_pair(Listener listener, const std::vector<std::string>& send_args,
                const std::vector<std::string>& get_args, const std::string& log_stem);

// A fresh folder, removed with everything below it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
};

// Deterministic bytes, different per seed.
std::string pattern(std::size_t size, uint32_t seed);
// Writes a file, making its parent folders; a modification time > 0 is set on it.
void write_file(const std::string& path, const std::string& content, int64_t mtime = 0);
std::string read_file(const std::string& path);
int64_t file_size(const std::string& path); // -1 when missing
int64_t mtime_of(const std::string& path);
// Empty when both trees hold the same names, kinds, contents and file times; otherwise
// the first difference.
std::string tree_difference(const std::string& a, const std::string& b);

} // namespace engine::e2e
