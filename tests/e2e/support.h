// SPDX-License-Identifier: MIT
// Fixtures of the end-to-end tests: ferrik-cli processes, free ports, trees on disk.
#pragma once

#include "common/child_process.h"
#include "common/net.h"
#include "common/tree.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace engine::e2e {

using namespace std::chrono_literals;

// One ferrik-cli run; its standard output and error go to files beside each other.
class Process : public testkit::ChildProcess {
  public:
    // own_group: in a process group of its own (see testkit::ChildOptions).
    Process(const std::vector<std::string>& args, const std::string& log_stem,
            bool own_group = false);
};

using testkit::free_port;
using testkit::wait_listening;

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

using testkit::compare_trees;
using testkit::make_file;
using testkit::pattern;
using testkit::read_file;
using testkit::TempDir;
int64_t file_size(const std::string& path); // -1 when missing
int64_t mtime_of(const std::string& path);

} // namespace engine::e2e
