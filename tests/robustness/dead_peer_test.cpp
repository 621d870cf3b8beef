// SPDX-License-Identifier: MIT
// A path that dies in the middle of a file is found by both ends in about two minutes; a
// peer that is merely stopped for longer than that is not cut off. Packets are dropped by
// an nftables table of the test's own for the one port of the transfer on 127.0.0.1.
// These take minutes, so they run only with FERRIK_SLOW_TESTS=1.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace engine::robust;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FATAL = 3;

std::string find_nft() {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string path = std::string(dir) + "/nft";
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

int64_t size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Runs nft; its output goes into the scratch folder. Empty on success, else what it said.
std::string run_nft(const std::string& nft, const std::vector<std::string>& args,
                    const std::string& logs) {
    std::vector<std::string> argv{nft};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::ChildProcess child(argv, {logs + "/nft.out", logs + "/nft.err", {}, {}, -1});
    if (child.exit_code() == 0)
        return {};
    return "nft " + args.back() + " failed: " + child.err();
}

// The test's own table, on the output hook (every packet on the loopback passes it once).
// It starts with a throttle of the data direction, so the file is still on its way whatever
// the ends' own pacing does; drop() then swallows everything on the port both ways.
class PortFilter {
  public:
    PortFilter(uint16_t port, const std::string& logs)
        : port_(std::to_string(port)), logs_(logs), nft_(find_nft()),
          name_("ferrik_test_dead_peer_" + std::to_string(::getpid()) + "_" + port_) {
        if (::geteuid() != 0) {
            problem_ = "not root: no right to add nftables rules";
            return;
        }
        if (nft_.empty()) {
            problem_ = "nft is not installed";
            return;
        }
        problem_ = apply("add table ip " + name_ + "\n" + "add chain ip " + name_ +
                         " out { type filter hook output priority 0; policy accept; }\n" +
                         "add rule ip " + name_ + " out ip daddr 127.0.0.1 tcp dport " + port_ +
                         " limit rate over 2 mbytes/second burst 256 kbytes drop\n");
        made_ = problem_.empty();
    }
    ~PortFilter() {
        if (made_)
            run_nft(nft_, {"delete", "table", "ip", name_}, logs_);
    }
    PortFilter(const PortFilter&) = delete;
    PortFilter& operator=(const PortFilter&) = delete;

    const std::string& problem() const { return problem_; }
    std::string drop() {
        const std::string rule = "insert rule ip " + name_ + " out ip daddr 127.0.0.1 tcp ";
        return apply(rule + "dport " + port_ + " drop\n" + rule + "sport " + port_ + " drop\n");
    }

  private:
    std::string apply(const std::string& script) {
        const std::string file = logs_ + "/rules.nft";
        std::ofstream(file) << script;
        return run_nft(nft_, {"-f", file}, logs_);
    }
    std::string port_, logs_, nft_, name_, problem_;
    bool made_ = false;
};

class DeadPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* slow = std::getenv("FERRIK_SLOW_TESTS");
        if (!slow || std::string(slow) != "1")
            GTEST_SKIP() << "takes minutes: runs with FERRIK_SLOW_TESTS=1";
    }

    TempDir scratch;
    std::string src = scratch.sub("src"), dst = scratch.sub("dst"), logs = scratch.sub("logs");
    uint16_t port = free_port();
    std::vector<std::string> both; // options that both ends take

    // Both ends started on `port`, the sender limited, and the file part-way across.
    void start(int64_t size, std::unique_ptr<Cli>& get, std::unique_ptr<Cli>& send) {
        make_file(src + "/big.bin", pattern(static_cast<std::size_t>(size), 7));
        std::vector<std::string> get_args{"get", "-p", std::to_string(port), "-f", dst};
        get_args.insert(get_args.end(), both.begin(), both.end());
        get = std::make_unique<Cli>(get_args, ChildOptions{logs, "get", -1, -1, true});
        ASSERT_TRUE(wait_listening(port, get->process())) << get->describe();
        std::vector<std::string> send_args{"send", "-c",   "127.0.0.1", "-p", std::to_string(port),
                                           "-l",   "1000", "-f",        src};
        send_args.insert(send_args.end(), both.begin(), both.end());
        send_args.push_back("big.bin");
        send = std::make_unique<Cli>(send_args, ChildOptions{logs, "send", -1, -1, true});
        const auto deadline = Clock::now() + 60s;
        while (size_of(dst + "/big.bin") < (1 << 20) && Clock::now() < deadline &&
               send->process().running())
            std::this_thread::sleep_for(20ms);
        const int64_t arrived = size_of(dst + "/big.bin");
        ASSERT_TRUE(arrived >= (1 << 20) && arrived < size) << arrived << " bytes arrived\n"
                                                            << send->describe();
    }
};

// In both conversations: their waits differ (blocking calls, or polls of a socket that
// never blocks).
class DeadPath : public DeadPeer, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeadPath, BothEndsGiveUpOnAPathThatDropsEverything) {
    if (std::string(GetParam()) == "plain")
        both = {"--plain"};
    PortFilter filter(port, logs);
    if (!filter.problem().empty())
        GTEST_SKIP() << filter.problem();
    std::unique_ptr<Cli> get, send;
    ASSERT_NO_FATAL_FAILURE(start(int64_t(32) << 20, get, send));

    ASSERT_EQ(filter.drop(), "");
    const auto cut = Clock::now();
    // Keep-alive finds the idle end, the check of what the peer acknowledged the one with
    // data in flight: both a little over two minutes after the last packet got through.
    const int sender = send->wait(170);
    const int receiver = get->wait(std::max<int>(
        1,
        170 - int(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut).count())));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut);
    std::cerr << "both ends ended " << took.count() << " s after the path died\n";

    EXPECT_EQ(sender, FATAL) << send->describe();
    EXPECT_NE(send->err().find("FATAL ERROR: Sending data: "), std::string::npos)
        << send->describe();
    EXPECT_EQ(receiver, FATAL) << get->describe();
    EXPECT_NE(get->err().find("FATAL ERROR: Receiving data: "), std::string::npos)
        << get->describe();
    EXPECT_LE(took.count(), 155);
}

INSTANTIATE_TEST_SUITE_P(Conversations, DeadPath, ::testing::Values("streamed", "plain"),
                         [](const auto& info) { return std::string(info.param); });

// A stopped process's kernel still acknowledges: the receiver's with a closed window once
// its buffer is full, the sender's keep-alive probes. Neither is a dead peer.
class StoppedPeer : public DeadPeer, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoppedPeer, ThreeMinutesStoppedIsNotCutOff) {
    PortFilter filter(port, logs);
    if (!filter.problem().empty())
        GTEST_SKIP() << filter.problem();
    std::unique_ptr<Cli> get, send;
    const int64_t size = int64_t(8) << 20;
    ASSERT_NO_FATAL_FAILURE(start(size, get, send));

    const bool stop_receiver = std::string(GetParam()) == "receiver";
    Cli& stopped = stop_receiver ? *get : *send;
    Cli& other = stop_receiver ? *send : *get;
    stopped.process().signal(SIGSTOP);
    const auto until = Clock::now() + 180s;
    while (Clock::now() < until && other.process().running())
        std::this_thread::sleep_for(1s);
    const bool other_waited = other.process().running();
    stopped.process().signal(SIGCONT);

    EXPECT_TRUE(other_waited) << "the other end gave up on a stopped peer\n" << other.describe();
    EXPECT_EQ(send->wait(120), 0) << send->describe();
    EXPECT_EQ(get->wait(30), 0) << get->describe();
    EXPECT_EQ(size_of(dst + "/big.bin"), size);
    EXPECT_TRUE(compare_trees(src, dst).empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, StoppedPeer, ::testing::Values("receiver", "sender"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
