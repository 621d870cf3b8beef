// SPDX-License-Identifier: MIT
// What a person sees on the console when a transfer is cut short, Ctrl-C against a reader that
// never reads, and an end started with a standard stream closed.
#include "support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound = 20s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A stop at one end and the fatal error it causes at the other both come while the progress
// line is open: each end's log still ends at the left margin.
TEST(Console, InterruptedProgressLineIsEnded) {
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "dst");
    make_file(dir / "src/big.bin", pattern(32 << 20, 3));
    // The receiver is limited, so it keeps pausing with its line open, and the sender follows
    // behind it with its own line open; fast enough that a block of the sender's goes out
    // again soon after the hold below.
    Pair pair = start_pair(Listener::Receiver, {"-f", dir / "src", "big.bin"},
                           {"-l", "100", "-f", dir / "dst"}, dir / "run");
    ASSERT_TRUE(wait_for([&] { return file_size(dir / "dst/big.bin") > 0; }));
    // Holding the sender past the first measuring window makes the next block at each end
    // close it and draw the progress line.
    pair.sender->signal(SIGSTOP);
    std::this_thread::sleep_for(1200ms);
    pair.sender->signal(SIGCONT);
    ASSERT_TRUE(wait_for([&] {
        return pair.receiver->out().find('\r') != std::string::npos &&
               pair.sender->out().find('\r') != std::string::npos;
    })) << pair.receiver->out();

    pair.receiver->signal(SIGINT);
    EXPECT_EQ(pair.receiver->exit_code(10s), 130) << pair.receiver->err();
    EXPECT_EQ(pair.sender->exit_code(30s), 3) << pair.sender->err();
    for (Process* end : {pair.receiver.get(), pair.sender.get()}) {
        const std::string out = end->out();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n') << out;
        EXPECT_EQ(out.find("\n\n", out.rfind('\r')), std::string::npos) << "one line break";
    }
}

// The end whose standard output is a pipe that nobody reads blocks on its log; Ctrl-C still
// ends it, and every file it received is a correct prefix of the sent one.
TEST(Console, CtrlCEndsAnEndBlockedOnItsLog) {
    for (bool receiver_blocked : {true, false}) {
        SCOPED_TRACE(receiver_blocked ? "receiver blocked" : "sender blocked");
        TempDir dir;
        fs::create_directories(dir / "src/many");
        fs::create_directories(dir / "dst");
        // About 170 bytes of log per file: far more than a pipe holds.
        const int files = 3000;
        for (int i = 0; i < files; ++i)
            make_file(dir / ("src/many/f" + std::to_string(i)), pattern(500, unsigned(i)));

        int log[2];
        ASSERT_EQ(::pipe(log), 0);
        const std::string port = std::to_string(free_port());
        std::vector<std::string> get{FERRIK_CLI, "get", "-p", port, "-f", dir / "dst"};
        std::vector<std::string> send{FERRIK_CLI, "send", "-c",        "127.0.0.1", "-p",
                                      port,       "-f",   dir / "src", "many"};
        testkit::ChildOptions blocked, free;
        blocked.out_path = "/dev/fd/" + std::to_string(log[1]); // the child's inherited copy
        blocked.err_path = dir / "blocked.err";
        free.out_path = dir / "free.out";
        free.err_path = dir / "free.err";
        testkit::ChildProcess receiver(get, receiver_blocked ? blocked : free);
        ASSERT_TRUE(wait_listening(std::stoi(port), receiver));
        testkit::ChildProcess sender(send, receiver_blocked ? free : blocked);
        ::close(log[1]);
        testkit::ChildProcess& stuck = receiver_blocked ? receiver : sender;

        // Full: the end waits on its log and moves nothing more.
        ASSERT_TRUE(wait_for([&] {
            int queued = 0;
            return ::ioctl(log[0], FIONREAD, &queued) == 0 && queued >= 60000;
        }));
        stuck.signal(SIGINT);
        EXPECT_EQ(stuck.exit_code(10s), 130) << stuck.err();
        testkit::ChildProcess& other = receiver_blocked ? sender : receiver;
        EXPECT_EQ(other.exit_code(30s), 3) << other.err();
        ::close(log[0]);

        for (const auto& entry : fs::directory_iterator(dir / "dst/many")) {
            const std::string got = read_file(entry.path());
            const std::string sent = read_file(dir / "src/many" / entry.path().filename());
            EXPECT_EQ(sent.compare(0, got.size(), got), 0) << entry.path();
        }
    }
}

// `>&-` and the like: the end's own pipe or socket must not take the closed stream's number,
// or it writes its log into itself and both ends wait for ever.
TEST(Console, AnEndWithAStandardStreamClosedCompletesTheTransfer) {
    struct Case {
        bool receiver;
        std::vector<int> closed;
    };
    const Case cases[] = {{true, {1}},  {false, {1}},      {true, {0}},
                          {false, {2}}, {true, {0, 1, 2}}, {false, {0, 1, 2}}};
    for (const Case& c : cases) {
        std::string shown = c.receiver ? "receiver closes" : "sender closes";
        for (int fd : c.closed)
            shown += " " + std::to_string(fd);
        SCOPED_TRACE(shown);
        TempDir dir;
        make_file(dir / "src/tree/big.bin", pattern(1 << 20, 5), 1500000000);
        make_file(dir / "src/tree/sub/small.txt", pattern(3000, 6), 1500000100);
        fs::create_directories(dir / "dst");

        const std::string port = std::to_string(free_port());
        testkit::ChildOptions get_options, send_options;
        get_options.out_path = dir / "get.out";
        get_options.err_path = dir / "get.err";
        send_options.out_path = dir / "send.out";
        send_options.err_path = dir / "send.err";
        (c.receiver ? get_options : send_options).closed_streams = c.closed;
        testkit::ChildProcess receiver({FERRIK_CLI, "get", "-p", port, "-f", dir / "dst"},
                                       get_options);
        if (!wait_listening(std::stoi(port), receiver)) {
            ADD_FAILURE() << "receiver did not listen: " << receiver.err();
            continue;
        }
        testkit::ChildProcess sender(
            {FERRIK_CLI, "send", "-c", "127.0.0.1", "-p", port, "-f", dir / "src", "tree"},
            send_options);
        // One bound for both, so a row that hangs costs the time once.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto left = [&] {
            return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
        };
        EXPECT_EQ(sender.exit_code(left()), 0) << sender.err();
        EXPECT_EQ(receiver.exit_code(left()), 0) << receiver.err();
        std::vector<std::string> diff = compare_trees(dir / "src", dir / "dst");
        EXPECT_TRUE(diff.empty()) << diff.front();
    }
}

} // namespace
} // namespace engine::e2e
