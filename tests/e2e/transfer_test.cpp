// SPDX-License-Identifier: MIT
#include "support.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What both ends leave behind, copied out as plain values so that the checks can go on after the
// Pair and its processes are gone.
struct Outcome {
    int send_code, get_code;
    std::string send_out, send_err, get_out, get_err;
};

// Puts both exit codes and error texts into a failure message. Standard output is left out, so the
// checks on it append the text themselves.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "\nsend " << o.send_code << " stderr:\n"
              << o.send_err << "\nget " << o.get_code << " stderr:\n"
              << o.get_err;
}

// googletest builds a new fixture object for each test, so the folders start out empty and no test
// meets the files of another.
class Transfer : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(src);
        fs::create_directories(dst);
    }

    // Runs a sender and a receiver to their end. The items follow "-f src" on the sender's command
    // line, while the receiver is given nothing but its target folder.
    Outcome transfer(Listener listener, const std::vector<std::string>& items) {
        std::vector<std::string> send_args{"-f", src};
        send_args.insert(send_args.end(), items.begin(), items.end());
        // The counter gives run1, run2 and so on as log stems, so a second transfer in one test
        // keeps its logs apart from those of the first.
        Pair pair =
            start_pair(listener, send_args, {"-f", dst}, dir / ("run" + std::to_string(++runs_)));
        Outcome o;
        // Exit codes are asked for before the output, so that the texts read below come from
        // processes that have ended.
        o.send_code = pair.sender->exit_code();
        o.get_code = pair.receiver->exit_code();
        o.send_out = pair.sender->out();
        o.send_err = pair.sender->err();
        o.get_out = pair.receiver->out();
        o.get_err = pair.receiver->err();
        return o;
    }

    // Must stay above src and dst: members are initialised in the order of their declaration, and
    // both paths are built from it.
    TempDir dir;
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";

  private:
    int runs_ = 0;
};

class TreeTransfer : public Transfer, public ::testing::WithParamInterface<Listener> {};

TEST_P(TreeTransfer, RebuildsTreeWithContentsAndTimes) {
    // setup: nested and empty folders, an empty file, names that are not ASCII (one of them
    // not even UTF-8), and an item given by its absolute path outside the folder.
    make_file(src + "/top.txt", "top\n", 1000000000);
    make_file(src + "/tree/a.bin", pattern(200000, 1), 1200000000);
    make_file(src + "/tree/nested/deeper/b.txt", pattern(70000, 2), 1300000000);
    make_file(src + "/tree/empty-file", "", 1400000000);
    // A \x escape runs on for as long as hex digits follow. Here '/', 'v' and '.' end them, so
    // take care when changing the letter after one.
    make_file(src + "/tree/caf\xC3\xA9/na\xC3\xAFve \xE2\x82\xAC.txt", "utf-8", 1500000000);
#ifndef _WIN32 // where names are UTF-16, one that is not UTF-8 cannot be made
    make_file(src + "/tree/latin\xE9.txt", "latin-1", 1600000000);
#endif
    // No file lies in these two folders, so they can arrive only if folders are sent in their own
    // right and not just as part of a file's path.
    fs::create_directories(src + "/tree/nested/empty");
    fs::create_directories(src + "/empty-top");
    std::string outside = dir / "elsewhere/abs.txt";
    make_file(outside, "absolute", 1700000000);

    // action:
    Outcome o = transfer(GetParam(), {"top.txt", "tree", "empty-top", outside});

    // verify:
    EXPECT_EQ(o.send_code, 0) << o;
    EXPECT_EQ(o.get_code, 0) << o;
    // An item given by an absolute path lands directly in the target folder under its last name,
    // without "elsewhere".
    EXPECT_EQ(read_file(dst + "/abs.txt"), "absolute");
    EXPECT_EQ(mtime_of(dst + "/abs.txt"), 1700000000);
    // The file has no counterpart in src, so it has to go before the two trees are compared.
    fs::remove(dst + "/abs.txt");
    EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{});

    // The parameter names the end that listens. For Listener::Sender that is the sender, so its
    // error text must hold the waiting line and the receiver's the connecting one.
    const std::string& listening = GetParam() == Listener::Sender ? o.send_err : o.get_err;
    const std::string& connecting = GetParam() == Listener::Sender ? o.get_err : o.send_err;
    EXPECT_EQ(listening, "Waiting for connexion ...\n");
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test. The port after the colon differs from run to run.
    EXPECT_TRUE(connecting.rfind("Connecting to 127.0.0.1:", 0) == 0) << connecting;
    for (const std::string* out : {&o.send_out, &o.get_out}) {
        EXPECT_TRUE(contains(*out, ">>> Entering directory 'tree'\n")) << *out;
        EXPECT_TRUE(contains(*out, "*** Transferring 'a.bin' (200,000 bytes)\n")) << *out;
        // The leading newline requires the line to start afresh. The text stops at "in " because
        // the time taken varies.
        EXPECT_TRUE(contains(*out, "\nCompleted 200,000 bytes in ")) << *out;
    }
}

INSTANTIATE_TEST_SUITE_P(Roles, TreeTransfer,
                         ::testing::Values(Listener::Sender, Listener::Receiver),
                         [](const auto& info) {
                             // These become the ends of the test names, where googletest accepts
                             // only letters, digits and underscores, and no duplicates.
                             return info.param == Listener::Sender ? "SenderListens"
                                                                   : "ReceiverListens";
                         });

TEST_F(Transfer, ResumesPartialFileAndSkipsCompleteOne) {
    std::string part = pattern(5000, 3);
    make_file(src + "/part.bin", part, 1100000000);
    // A true prefix of the source file: 1,000 of its 5,000 bytes are there, which leaves 4,000 to
    // send.
    make_file(dst + "/part.bin", part.substr(0, 1000));
    make_file(src + "/done.bin", pattern(3000, 4), 1200000000);
    make_file(dst + "/done.bin", pattern(3000, 4), 1250000000);

    Outcome o = transfer(Listener::Receiver, {"part.bin", "done.bin"});

    EXPECT_EQ(o.send_code, 0) << o;
    EXPECT_EQ(o.get_code, 0) << o;
    EXPECT_EQ(read_file(dst + "/part.bin"), part);
    EXPECT_EQ(mtime_of(dst + "/part.bin"), 1100000000);
    // Same size, other time: the digests agree, so it is skipped and takes the sent time.
    EXPECT_EQ(mtime_of(dst + "/done.bin"), 1200000000);
    // The first line gives the size of the whole file, while the Completed line counts just the
    // bytes that this run moved.
    EXPECT_TRUE(contains(o.send_out, "*** Transferring 'part.bin' (5,000 bytes)\n")) << o.send_out;
    EXPECT_TRUE(contains(o.send_out, "\nCompleted 4,000 bytes in ")) << o.send_out;
    EXPECT_TRUE(contains(o.send_out, "--- Skipping file 'done.bin'\n")) << o.send_out;
    EXPECT_TRUE(contains(o.get_out, "--- Skipping file 'done.bin'\n")) << o.get_out;
}

// Holes make the files 4 GiB long without moving gigabytes: the receiver's copy ends 512 KiB
// into the last MiB, so the resume offset needs more than 32 bits.
TEST_F(Transfer, ResumesFileBeyondFourGiB) {
    // The cast comes before the shift because 4 << 30 does not fit a 32-bit int. The result is
    // 4,294,967,296, the first offset that needs a 33rd bit.
    constexpr int64_t TAIL_AT = int64_t(4) << 30;
    constexpr int64_t TAIL = 1 << 20;
    const std::string tail = pattern(TAIL, 5);
    auto make_sparse = [&](const std::string& path, int64_t tail_bytes) {
        std::ofstream f(fs::u8path(path), std::ios::binary | std::ios::trunc);
        // Seeking past the end and then writing leaves a gap that reads as zeros, so both copies
        // agree up to TAIL_AT.
        f.seekp(TAIL_AT);
        f.write(tail.data(), tail_bytes);
        // A failed ASSERT returns from the lambda only. The test itself goes on and fails again at
        // the later checks.
        ASSERT_TRUE(f.good()) << path;
    };
    make_sparse(src + "/huge.bin", TAIL);
    // This copy is 4,294,967,296 + 524,288 = 4,295,491,584 bytes long, which is where the transfer
    // has to go on.
    make_sparse(dst + "/huge.bin", TAIL / 2);
    // Set after the writing, which would otherwise move the time to now.
    testkit::set_mtime(src + "/huge.bin", 1300000000);

    Outcome o = transfer(Listener::Sender, {"huge.bin"});

    EXPECT_EQ(o.send_code, 0) << o;
    EXPECT_EQ(o.get_code, 0) << o;
    // An ASSERT, since the read below relies on the tail being there in full.
    ASSERT_EQ(file_size(dst + "/huge.bin"), TAIL_AT + TAIL);
    std::string got(TAIL, '\0');
    std::ifstream f(fs::u8path(dst + "/huge.bin"), std::ios::binary);
    f.seekg(TAIL_AT);
    f.read(got.data(), TAIL);
    EXPECT_EQ(f.gcount(), TAIL);
    // Compared inside EXPECT_TRUE so that a failure does not print a MiB of text.
    EXPECT_TRUE(got == tail) << "the tail differs";
    EXPECT_EQ(mtime_of(dst + "/huge.bin"), 1300000000);
    // 4,294,967,296 + 1,048,576 bytes. Of these only the second half of the last MiB is sent,
    // hence the 524,288 below.
    EXPECT_TRUE(contains(o.send_out, "*** Transferring 'huge.bin' (4,296,015,872 bytes)\n"))
        << o.send_out;
    EXPECT_TRUE(contains(o.send_out, "\nCompleted 524,288 bytes in ")) << o.send_out;
}

// The missing item stands between two good ones, so the arrival of b.txt shows that the sender
// went on after the error. Only the sender's exit code tells of it.
TEST_F(Transfer, MissingItemIsReportedWhileOthersArrive) {
    make_file(src + "/a.txt", "a");
    make_file(src + "/b.txt", "b");

    Outcome o = transfer(Listener::Sender, {"a.txt", "nope", "b.txt"});

    EXPECT_EQ(o.send_code, 1) << o;
    EXPECT_EQ(o.get_code, 0) << o;
    const std::string no_such = "No such file or directory\n";
    EXPECT_TRUE(contains(o.send_err, "ERROR: Cannot stat item 'nope': " + no_such)) << o.send_err;
    EXPECT_EQ(read_file(dst + "/a.txt"), "a");
    EXPECT_EQ(read_file(dst + "/b.txt"), "b");
}

// One batch of answers releases far more small files than the sending end lets wait for the
// socket: the rest follows as it drains, through the cipher's slots too.
TEST_F(Transfer, SmallFilesFarBeyondTheSendBufferAllArrive) {
    // Sizes grow from 4,096 to 48,946 bytes, nearly 8 MB in all, spread over four folders by i %
    // 4.
    for (int i = 0; i < 300; ++i)
        make_file(src + "/many/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
                  pattern(4096 + std::size_t(i) * 150, unsigned(i)), 1500000000 + i);
    make_file(dir / "code", "7KQM-2XWD-9TPA\n");
    // The first round runs without a code, the second with the same code file at both ends. The
    // sizes of extra, 0 and 2, keep the logs apart as run0 and run2.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--code-file", dir / "code"}}) {
        // Without this the second round would find the files of the first in place and have
        // nothing to send.
        fs::remove_all(dst);
        fs::create_directories(dst);
        std::vector<std::string> send_args{"-f", src, "many"}, get_args{"-f", dst};
        send_args.insert(send_args.end(), extra.begin(), extra.end());
        get_args.insert(get_args.end(), extra.begin(), extra.end());
        // Calls start_pair directly because transfer() has no way to hand extra arguments to the
        // receiver.
        Pair pair = start_pair(Listener::Receiver, send_args, get_args,
                               dir / ("run" + std::to_string(extra.size())));
        EXPECT_EQ(pair.sender->exit_code(), 0) << pair.sender->err();
        EXPECT_EQ(pair.receiver->exit_code(), 0) << pair.receiver->err();
        EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{}) << extra.size();
    }
}

// A link back to a folder being walked and a FIFO: each gets an "ERROR: " line, the walk
// neither loops nor blocks, and the rest of the tree arrives.
TEST_F(Transfer, LinkToAncestorAndFifoAreReportedAndWalkGoesOn) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no FIFOs, and a link needs a privilege that a test does not have";
#else
    make_file(src + "/tree/ok.txt", "ok");
    make_file(src + "/tree/sub/after.txt", "after");
    // A relative link is resolved from the folder that holds it, so ".." in tree/sub leads to
    // tree, and following it would come back to sub without end.
    fs::create_directory_symlink("..", src + "/tree/sub/back");
    // Opening a FIFO for reading normally blocks until a writer turns up, and none does here.
    ASSERT_EQ(mkfifo((src + "/tree/pipe").c_str(), 0644), 0);

    Outcome o = transfer(Listener::Receiver, {"tree"});

    EXPECT_EQ(o.send_code, 1) << o;
    EXPECT_EQ(o.get_code, 0) << o;
    EXPECT_TRUE(contains(o.send_err, "ERROR: Cannot change to dir 'back': ")) << o.send_err;
    EXPECT_TRUE(contains(o.send_err, "ERROR: Cannot open file 'pipe': ")) << o.send_err;
    EXPECT_EQ(read_file(dst + "/tree/ok.txt"), "ok");
    EXPECT_EQ(read_file(dst + "/tree/sub/after.txt"), "after");
    EXPECT_EQ(file_size(dst + "/tree/pipe"), -1);
    // This path would exist if the link had been followed and its target copied.
    EXPECT_FALSE(fs::exists(dst + "/tree/sub/back/ok.txt"));
#endif
}

// One folder far wider than what is read ahead of its announcements, with files beyond a whole
// read and enough bytes to fill what may wait, a FIFO and a folder among them: each file
// arrives whole, in the order of the listing, and the FIFO gets its one ERROR line.
TEST_F(Transfer, AWideFolderComesInItsListingsOrder) {
    for (int i = 0; i < 700; ++i) {
        // The first match wins: 0, 7 and 77 give 70,000 bytes and 11 gives 60,000. The rest stay
        // below 3,000, for example 232 * 13 % 3000 = 16.
        const std::size_t size = i % 7 == 0    ? 70000
                                 : i % 11 == 0 ? 60000
                                               : std::size_t(i) * 13 % 3000;
        make_file(src + "/wide/f" + std::to_string(i), pattern(size, unsigned(i)), 1500000000 + i);
    }
    make_file(src + "/wide/sub/inner", "inner");
#ifndef _WIN32
    ASSERT_EQ(mkfifo((src + "/wide/pipe").c_str(), 0644), 0);
#endif
    std::vector<std::string> listed;
    // Taken once the folder has its final entries and before the sender reads it. The order is
    // whatever the system returns, not sorted, so the check needs both readings to agree.
    for (const fs::directory_entry& e : fs::directory_iterator(src + "/wide"))
        if (e.is_regular_file())
            listed.push_back(e.path().filename().string());

    Outcome o = transfer(Listener::Receiver, {"wide"});

    std::vector<std::string> sent;
    const std::string mark = "*** Transferring '";
    for (std::size_t at = o.send_out.find(mark); at != std::string::npos;
         at = o.send_out.find(mark, at + 1)) {
        const std::size_t from = at + mark.size();
        // The name runs from behind the opening quote to the next quote, so "*** Transferring
        // 'f12' (" yields f12.
        const std::string name = o.send_out.substr(from, o.send_out.find('\'', from) - from);
        // This file belongs to the subfolder, which the listing above does not descend into.
        if (name != "inner")
            sent.push_back(name);
    }
    EXPECT_EQ(sent, listed);
#ifndef _WIN32
    EXPECT_EQ(o.send_code, 1) << o;
    // First and last position are equal when there is one match, but also when there is none. The
    // next check rules out the latter.
    EXPECT_EQ(o.send_err.find("ERROR: "), o.send_err.rfind("ERROR: ")) << o.send_err;
    EXPECT_TRUE(contains(o.send_err, "ERROR: Cannot open file 'pipe': ")) << o.send_err;
    // The FIFO was never to arrive, so it would show up as a difference between the trees.
    fs::remove(src + "/wide/pipe");
#else
    EXPECT_EQ(o.send_code, 0) << o;
#endif
    EXPECT_EQ(o.get_code, 0) << o;
    EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{});
}

TEST_F(Transfer, SignalWhileWaitingForPeerStops) {
#ifdef _WIN32
    GTEST_SKIP() << "no SIGTERM on Windows; console_control_test.cpp stops a waiting end there";
#else
    std::string port = std::to_string(free_port());
    Process server({"get", "-p", port, "-f", dst}, dir / "waiting");
    // The signal must not come before the server listens, or the test would stop a process that is
    // still starting.
    ASSERT_TRUE(wait_listening(std::stoi(port), server)) << server.err();
    server.signal(SIGTERM);
    // 128 + 15, the shell's convention for an end by SIGTERM.
    EXPECT_EQ(server.exit_code(10s), 143);
    EXPECT_EQ(server.out(), "");
    EXPECT_EQ(server.err(), "Waiting for connexion ...\n");
#endif
}

// Ends one side in the middle of a file. The receiver is frozen with SIGSTOP once data
// arrives, so that the transfer is surely mid-file when the signal comes, however fast the
// machine; frozen, it holds a full socket buffer, as a slow receiver does.
struct Interruption {
    const char* name;
    Listener listener;
    bool signal_receiver; // else the sender
    int sig;
};

// googletest finds this overload by argument lookup and shows the case's name instead of the bytes
// of the struct.
void PrintTo(const Interruption& c, std::ostream* os) {
    *os << c.name;
}

class Interrupted : public Transfer, public ::testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, KeepsPartialFileThatNextRunCompletes) {
#ifdef _WIN32
    GTEST_SKIP() << "SIGSTOP freezes the receiver mid-file, which Windows cannot; "
                    "console_control_test.cpp interrupts a transfer there";
#else
    const Interruption& c = GetParam();
    constexpr int64_t SIZE = 64 << 20;
    make_file(src + "/big.bin", pattern(SIZE, 6), 1400000000);
    const std::string target = dst + "/big.bin";

    Pair pair = start_pair(c.listener, {"-f", src, "big.bin"}, {"-f", dst}, dir / "cut");
    Process& signalled = c.signal_receiver ? *pair.receiver : *pair.sender;
    Process& peer = c.signal_receiver ? *pair.sender : *pair.receiver;

    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Covers both a file that does not exist yet (-1) and one that is still empty (0), so the loop
    // ends with the first data on disk.
    while (file_size(target) <= 0) {
        // Gives up at once if either end has stopped, instead of waiting out the 20 seconds.
        ASSERT_TRUE(pair.sender->running() && pair.receiver->running())
            << pair.sender->err() << pair.receiver->err();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(200us);
    }
    pair.receiver->signal(SIGSTOP);
    signalled.signal(c.sig);
    // A signal to a stopped receiver waits until it runs again.
    if (c.signal_receiver)
        pair.receiver->signal(SIGCONT);
    // SIGKILL cannot be caught, so the process has no exit code of its own and the signal that
    // ended it is checked instead.
    if (c.sig == SIGKILL) {
        ASSERT_TRUE(signalled.wait(10s));
        EXPECT_EQ(signalled.term_signal(), SIGKILL);
    } else {
        // 128 + 2 for SIGINT. When the sender is the one signalled, the receiver is still frozen
        // here, so the sender has to end without the peer reading on.
        EXPECT_EQ(signalled.exit_code(10s), 130) << signalled.err();
        EXPECT_FALSE(contains(signalled.err(), "ERROR")) << "a stop is silent: " << signalled.err();
    }
    // Wakes the receiver in the case where the sender was signalled. Until then it cannot notice
    // that the connection is gone.
    pair.receiver->signal(SIGCONT);
    EXPECT_EQ(peer.exit_code(30s), 3) << peer.err();
    // The peer must leave through its own error path and not be ended by a signal.
    EXPECT_EQ(peer.term_signal(), 0);
    // The message depends on what the surviving end was doing: with the receiver gone the sender
    // fails in sending, otherwise the receiver fails in receiving.
    EXPECT_TRUE(contains(peer.err(), c.signal_receiver ? "\nFATAL ERROR: Sending data: "
                                                       : "\nFATAL ERROR: Receiving data: "))
        << peer.err();
    int64_t partial = file_size(target);
    EXPECT_GT(partial, 0);
    // Proves that the cut fell inside the file. A complete file would leave the second run nothing
    // to resume.
    EXPECT_LT(partial, SIZE);

    Outcome o = transfer(c.listener, {"big.bin"});
    EXPECT_EQ(o.send_code, 0) << o;
    EXPECT_EQ(o.get_code, 0) << o;
    EXPECT_EQ(file_size(target), SIZE);
    EXPECT_TRUE(read_file(target) == read_file(src + "/big.bin")) << "contents differ";
    EXPECT_EQ(mtime_of(target), 1400000000);
    // 64 << 20 is 67,108,864, so a Completed line with that number would mean that the partial
    // file was not used.
    EXPECT_FALSE(contains(o.send_out, "Completed 67,108,864 bytes")) << "sent whole, not resumed";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Interrupted,
    ::testing::Values(Interruption{"SigintSender", Listener::Sender, false, SIGINT},
                      Interruption{"SigintReceiver", Listener::Receiver, true, SIGINT},
                      // The peer vanishes while the sender writes: an error, not SIGPIPE.
                      Interruption{"ReceiverKilled", Listener::Receiver, true, SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace engine::e2e
