// SPDX-License-Identifier: MIT
// Windows: Ctrl-C reaches ferrik-cli as a console control event, through the handler it sets
// with SetConsoleCtrlHandler, not as a signal. The test's children share a console of its own
// (testkit::ChildProcess); a child in its own process group is one that the Ctrl-C skips.
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ConsoleControl, CtrlCWhileWaitingForThePeerStops) {
    TempDir dir;
    const std::string port = std::to_string(free_port());
    Process server({"get", "-p", port, "-f", dir.sub("dst")}, dir / "waiting");
    ASSERT_TRUE(wait_listening(std::stoi(port), server)) << server.err();
    server.signal(SIGINT);
    EXPECT_EQ(server.exit_code(10s), 130) << server.err();
    EXPECT_EQ(server.out(), "");
    EXPECT_EQ(server.err(), "Waiting for connexion ...\n");
}

// One end gets the Ctrl-C in the middle of a file, or is ended by TerminateProcess; the
// other, in a group of its own, gets nothing and fails. The sending end is paced, so the end
// surely comes mid-file.
struct Cut {
    const char* name;
    bool receiver_stopped; // else the sender
    bool killed;           // else Ctrl-C
};

class CtrlCMidFile : public ::testing::TestWithParam<Cut> {};

TEST_P(CtrlCMidFile, KeepsThePartThatTheNextRunCompletes) {
    const bool receiver_stopped = GetParam().receiver_stopped;
    TempDir dir;
    const std::string src = dir.sub("src"), dst = dir.sub("dst");
    constexpr int64_t SIZE = 16 << 20;
    make_file(src + "/big.bin", pattern(SIZE, 6), 1400000000);
    const std::string target = dst + "/big.bin";

    const std::string port = std::to_string(free_port());
    Process receiver({"get", "-p", port, "-f", dst}, dir / "cut.get", !receiver_stopped);
    ASSERT_TRUE(wait_listening(std::stoi(port), receiver)) << receiver.err();
    Process sender({"send", "-c", "127.0.0.1", "-p", port, "-l", "4096", "-f", src, "big.bin"},
                   dir / "cut.send", receiver_stopped);
    Process& stopped = receiver_stopped ? receiver : sender;
    Process& peer = receiver_stopped ? sender : receiver;

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (file_size(target) <= 0) {
        ASSERT_TRUE(sender.running() && receiver.running()) << sender.err() << receiver.err();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    if (GetParam().killed) {
        stopped.kill();
        EXPECT_EQ(stopped.term_signal(), SIGKILL);
    } else {
        stopped.signal(SIGINT);
        EXPECT_EQ(stopped.exit_code(10s), 130) << stopped.err();
        EXPECT_FALSE(contains(stopped.err(), "ERROR")) << "a stop is silent: " << stopped.err();
    }
    EXPECT_EQ(peer.exit_code(30s), 3) << peer.err();
    EXPECT_TRUE(contains(peer.err(), receiver_stopped ? "\nFATAL ERROR: Sending data: "
                                                      : "\nFATAL ERROR: Receiving data: "))
        << peer.err();
    const int64_t partial = file_size(target);
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, SIZE);

    Pair again = start_pair(Listener::Receiver, {"-f", src, "big.bin"}, {"-f", dst}, dir / "again");
    EXPECT_EQ(again.sender->exit_code(), 0) << again.sender->err();
    EXPECT_EQ(again.receiver->exit_code(), 0) << again.receiver->err();
    EXPECT_TRUE(read_file(target) == read_file(src + "/big.bin")) << "contents differ";
    EXPECT_EQ(mtime_of(target), 1400000000);
    EXPECT_FALSE(contains(again.sender->out(), "Completed 16,777,216 bytes")) << "not resumed";
}

INSTANTIATE_TEST_SUITE_P(Ends, CtrlCMidFile,
                         ::testing::Values(Cut{"SenderCtrlC", false, false},
                                           Cut{"ReceiverCtrlC", true, false},
                                           Cut{"ReceiverKilled", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace engine::e2e
