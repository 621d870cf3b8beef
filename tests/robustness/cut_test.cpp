// SPDX-License-Identifier: MIT
// The connection between two ferrik-cli processes fails at a chosen byte, or one of them
// is killed: both ends end with the fatal status (a sender that waits for nothing more may
// finish normally), and what was received lets the next transfer finish the tree exactly.
#include "harness.h"

#include "engine/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace engine;
using namespace engine::robust;

namespace {

constexpr int FATAL = 3;

std::string join(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

struct Outcome {
    int receiver = -1;
    int sender = -1;
    std::string logs;
};

class Transfers : public ::testing::Test {
  protected:
    TempDir scratch;
    std::string src = scratch.sub("src");
    std::string logs = scratch.sub("logs");
    std::vector<std::string> items;
    std::vector<std::string> both; // options that both ends take
    int runs = 0;

    std::vector<std::string> send_args(uint16_t port) const {
        std::vector<std::string> args{"send", "-c", "127.0.0.1", "-p", std::to_string(port),
                                      "-f",   src};
        args.insert(args.end(), both.begin(), both.end());
        args.insert(args.end(), items.begin(), items.end());
        return args;
    }
    std::vector<std::string> get_args(std::vector<std::string> args) const {
        args.insert(args.end(), both.begin(), both.end());
        return args;
    }
    ChildOptions child(const std::string& role) {
        return {logs, std::to_string(runs) + "-" + role, -1};
    }

    // The receiver connects to the relay as well, so that no port has to be guessed.
    Outcome through(Relay& relay, const std::string& dst) {
        ++runs;
        Cli get(get_args({"get", "-c", "127.0.0.1", "-p", std::to_string(relay.receiver_port()),
                          "-f", dst}),
                child("get"));
        Cli send(send_args(relay.sender_port()), child("send"));
        Outcome o;
        o.receiver = get.wait();
        o.sender = send.wait();
        EXPECT_TRUE(relay.finish(10)) << "the relay did not end";
        o.logs = "receiver:\n" + get.describe() + "sender:\n" + send.describe();
        return o;
    }

    Outcome direct(const std::string& dst) {
        ++runs;
        uint16_t port = free_port();
        Cli get(get_args({"get", "-p", std::to_string(port), "-f", dst}), child("get"));
        Outcome o;
        if (!wait_listening(port, get.process())) {
            o.logs = "the receiver never listened\n" + get.describe();
            return o;
        }
        Cli send(send_args(port), child("send"));
        o.sender = send.wait();
        o.receiver = get.wait();
        o.logs = "receiver:\n" + get.describe() + "sender:\n" + send.describe();
        return o;
    }

    // A transfer through a relay that cuts the connection after `cut` bytes: the receiver
    // ends fatally; the sender's end is the caller's to judge. In the streamed conversation
    // the end comes ahead of the outcomes: a receiver that read it and owes nothing more has
    // the whole tree, and a cut of its last outcomes is the sender's alone to tell.
    Outcome cut_after(int64_t cut, std::string& dst) {
        dst = scratch.sub("cut-" + std::to_string(runs));
        Relay::Options options;
        options.cut_after = cut;
        options.record = true;
        Relay relay(options);
        Outcome o = through(relay, dst);
        EXPECT_TRUE(relay.cut()) << o.logs;
        const std::string& sent = relay.stream(1);
        HeaderBlock last{};
        if (sent.size() >= std::size_t(HeaderBlock::SIZE))
            std::memcpy(last.bytes, sent.data() + sent.size() - HeaderBlock::SIZE,
                        HeaderBlock::SIZE);
        const bool end_through =
            both.empty() && decode_header(last, nullptr, nullptr, nullptr, nullptr) == HDR_END;
        if (end_through && o.receiver == 0)
            EXPECT_TRUE(compare_trees(src, dst).empty()) << o.logs;
        else
            EXPECT_EQ(o.receiver, FATAL) << o.logs;
        return o;
    }

    // What a cut left is a correct start that the next transfer completes.
    void expect_resumable_and_completed(const std::string& dst) {
        std::vector<std::string> problems = check_resumable(src, dst);
        EXPECT_TRUE(problems.empty()) << join(problems);
        expect_completed_by_direct_run(dst);
    }

    static unsigned cut_seed() {
        unsigned seed = std::random_device{}();
        if (const char* fixed = getenv("FERRIK_CUT_SEED"))
            seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
        std::cout << "random cuts from seed " << seed << " (set FERRIK_CUT_SEED to repeat)\n";
        return seed;
    }

    void expect_completed_by_direct_run(const std::string& dst) {
        Outcome again = direct(dst);
        EXPECT_EQ(again.receiver, 0) << again.logs;
        EXPECT_EQ(again.sender, 0) << again.logs;
        std::vector<std::string> diff = compare_trees(src, dst);
        EXPECT_TRUE(diff.empty()) << join(diff) << again.logs;
    }
};

class Cuts : public Transfers {
  protected:
    void SetUp() override {
        make_file(src + "/big.bin", pattern(300000, 1), 1600000000);
        make_file(src + "/a.txt", pattern(1000, 2), 1600000100);
        make_file(src + "/nested/x/y/c.bin", pattern(70000, 3), 1600000200);
        make_file(src + "/nested/x/y/d.txt", pattern(5, 4), 1600000300);
        make_file(src + "/nested/x/empty", "", 1600000400);
        make_file(src + "/nested/last.txt", pattern(3000, 5), 1600000500);
        scratch.sub("src/nested/z");
        items = {"big.bin", "a.txt", "nested"};
    }
};

TEST_F(Cuts, AnywhereEndsBothEndsFatallyAndTheNextTransferCompletesTheTree) {
    both = {"--plain"}; // the layout below is read as the one-answer-per-file conversation
    // A whole conversation first, recorded, to find where its parts lie.
    Relay::Options recording;
    recording.record = true;
    Layout layout;
    {
        Relay relay(recording);
        std::string dst = scratch.sub("recorded");
        Outcome o = through(relay, dst);
        ASSERT_EQ(o.receiver, 0) << o.logs;
        ASSERT_EQ(o.sender, 0) << o.logs;
        ASSERT_TRUE(compare_trees(src, dst).empty());
        layout = parse_conversation(relay.stream(0), relay.stream(1));
    }
    using M = Layout::Message;
    const M* first_answer = layout.find(M::Answer, HDR_ACCEPT, "big.bin");
    const M* big_data = layout.find(M::Data, HDR_FILE, "big.bin");
    const M* a_data = layout.find(M::Data, HDR_FILE, "a.txt");
    const M* c_header = layout.find(M::Header, HDR_FILE, "c.bin");
    const M* y_answer = layout.find(M::Answer, HDR_ACCEPT, "y");
    const M* empty_answer = layout.find(M::Answer, HDR_ACCEPT, "empty");
    const M* up = layout.find(M::Header, HDR_UP, "");
    ASSERT_TRUE(first_answer && big_data && a_data && c_header && y_answer && empty_answer && up);

    std::vector<std::pair<std::string, int64_t>> cases = {
        {"before the first byte", 0},
        {"inside the first header", 100},
        {"inside the first answer", first_answer->start + 128},
        {"right after an accept", first_answer->end},
        {"inside a data block", big_data->start + 65536 + 30000},
        {"on a block boundary", big_data->start + 65536},
        {"right after a file's data", a_data->end},
        {"inside a header in a nested directory", c_header->start + 17},
        {"right after a directory's accept", y_answer->end},
        {"right after the accept of an empty file", empty_answer->end},
        {"inside a header that leaves a directory", up->start + 255},
        {"before the last byte", layout.total - 1},
    };
    const unsigned seed = cut_seed();
    RecordProperty("cut_seed", std::to_string(seed));
    std::mt19937_64 random(seed);
    for (int i = 0; i < 3; ++i)
        cases.push_back({"random", static_cast<int64_t>(random() % layout.total)});

    for (const auto& [label, cut] : cases) {
        SCOPED_TRACE(label + ", cut after " + std::to_string(cut) + " of " +
                     std::to_string(layout.total) + " bytes, seed " + std::to_string(seed));
        std::string dst;
        Outcome o = cut_after(cut, dst);
        // Once the sender has read its last answer it hands the rest to its kernel and is
        // done: nothing tells it that the bytes were lost.
        if (cut < layout.last_answer_end)
            EXPECT_EQ(o.sender, FATAL) << o.logs;
        else
            EXPECT_TRUE(o.sender == FATAL || o.sender == 0) << o.sender << "\n" << o.logs;
        expect_resumable_and_completed(dst);
    }
}

// The streamed conversation has no fixed places to aim at: cuts at fractions of the whole
// and at random bytes, each leaving what the next transfer completes.
TEST_F(Cuts, StreamedConversationCutAnywhereLeavesAResumableTree) {
    int64_t total = 0;
    {
        Relay::Options recording;
        recording.record = true;
        Relay relay(recording);
        std::string dst = scratch.sub("recorded");
        Outcome o = through(relay, dst);
        ASSERT_EQ(o.receiver, 0) << o.logs;
        ASSERT_EQ(o.sender, 0) << o.logs;
        ASSERT_TRUE(compare_trees(src, dst).empty());
        total = static_cast<int64_t>(relay.stream(0).size() + relay.stream(1).size());
    }
    std::vector<int64_t> cuts = {0, 100, 256 + 128, 512 + 300, total - 1};
    for (int tenth = 1; tenth < 10; ++tenth)
        cuts.push_back(total * tenth / 10);
    const unsigned seed = cut_seed();
    std::mt19937_64 random(seed);
    for (int i = 0; i < 4; ++i)
        cuts.push_back(static_cast<int64_t>(random() % total));

    for (int64_t cut : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total) +
                     " bytes, seed " + std::to_string(seed));
        std::string dst;
        Outcome o = cut_after(cut, dst);
        EXPECT_TRUE(o.sender == FATAL || o.sender == 0) << o.sender << "\n" << o.logs;
        expect_resumable_and_completed(dst);
    }
}

// Larger than the most that the sending kernel may buffer, so that a killed sender still
// leaves the file unfinished.
int64_t beyond_send_buffer() {
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    int64_t low = 0, initial = 0, most = 4 << 20;
    limits >> low >> initial >> most;
    return std::max<int64_t>(2 * most, 8 << 20);
}

// The one-answer conversation; the streamed one is killed in Stops below.
class Kills : public Transfers, public ::testing::WithParamInterface<const char*> {
  protected:
    const int64_t size = beyond_send_buffer();
    void SetUp() override {
        both = {"--plain"};
        make_file(src + "/huge.bin", pattern(static_cast<std::size_t>(size), 6), 1600001000);
        make_file(src + "/after.txt", pattern(777, 7), 1600001100);
        items = {"huge.bin", "after.txt"};
    }
};

// The relay slows the stream: a rate limit only acts after a second of full speed, and
// over the loopback a file of a test's size is done by then.
TEST_P(Kills, KillNineInTheMiddleOfAFileThenResume) {
    const std::string victim = GetParam();
    std::string dst = scratch.sub("dst");
    Relay::Options slow;
    slow.rate = 1 << 20;
    Relay relay(slow);
    ++runs;
    Cli get(get_args(
                {"get", "-c", "127.0.0.1", "-p", std::to_string(relay.receiver_port()), "-f", dst}),
            child("get"));
    Cli send(send_args(relay.sender_port()), child("send"));

    const std::string partial = dst + "/huge.bin";
    bool started = false;
    for (int i = 0; i < 4000 && !started; ++i) {
        struct stat st;
        started = ::stat(partial.c_str(), &st) == 0 && st.st_size >= (256 << 10);
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started) << get.describe() << send.describe();
    Cli& killed = victim == "receiver" ? get : send;
    Cli& survivor = victim == "receiver" ? send : get;
    killed.kill_hard();
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
    relay.unthrottle(); // what the kernels still hold need not crawl through
    EXPECT_EQ(survivor.wait(), FATAL) << survivor.describe();
    EXPECT_NE(survivor.err().find("FATAL ERROR: "), std::string::npos) << survivor.describe();
    EXPECT_TRUE(relay.finish(10));

    struct stat st;
    ASSERT_EQ(::stat(partial.c_str(), &st), 0);
    EXPECT_LT(st.st_size, size);
    expect_resumable_and_completed(dst);
}

INSTANTIATE_TEST_SUITE_P(EitherEnd, Kills, ::testing::Values("receiver", "sender"));

// Stop (SIGINT) or kill -9 in each phase of the streamed conversation: a stopped end leaves
// at once and quietly, the other end ends fatally, and the next transfer completes the tree.
// A small file goes first where the phase is in a file's data: the first file that can carry
// the offer is still sent one answer at a time.
struct StopCase {
    const char* name;
    bool stop_receiver; // else the sender
    enum Phase { HeadersAhead, InLargeFile, InRatePause } phase;
    int sig = SIGINT;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class Stops : public Transfers, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stops, StoppedEndLeavesAtOnceAndThePartialTreeResumes) {
    const StopCase& c = GetParam();
    std::string dst = scratch.sub("dst");
    std::string watched;
    int64_t enough = 0;
    Relay::Options options;
    if (c.phase == StopCase::HeadersAhead) {
        // Small files, slowed on the way: the sending end announces far ahead of the answers.
        for (int i = 0; i < 1500; ++i)
            make_file(src + "/many/f" + std::to_string(i), pattern(2048, i), 1600000000 + i);
        items = {"many"};
        options.rate = 1 << 20;
        watched = dst + "/many";
        enough = 30;
    } else if (c.phase == StopCase::InLargeFile) {
        make_file(src + "/huge.bin", pattern(static_cast<std::size_t>(beyond_send_buffer()), 6),
                  1600001000);
        make_file(src + "/after.txt", pattern(777, 7), 1600001100);
        make_file(src + "/first.txt", "first", 1600000900);
        items = {"first.txt", "huge.bin", "after.txt"};
        options.rate = 1 << 20;
        watched = dst + "/huge.bin";
        enough = 256 << 10;
    } else {
        // Both ends paced by the limit: between blocks they sleep.
        make_file(src + "/paced.bin", pattern(2 << 20, 8), 1600002000);
        make_file(src + "/after.txt", pattern(777, 9), 1600002100);
        make_file(src + "/first.txt", "first", 1600001900);
        items = {"first.txt", "paced.bin", "after.txt"};
        both = {"-l", "128"};
        watched = dst + "/paced.bin";
        enough = 64 << 10;
    }
    auto progressed = [&] {
        struct stat st;
        if (c.phase != StopCase::HeadersAhead)
            return ::stat(watched.c_str(), &st) == 0 && st.st_size >= enough;
        std::error_code ec;
        int64_t n = 0;
        for (auto it = std::filesystem::directory_iterator(watched, ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n >= enough;
    };

    Relay relay(options);
    ++runs;
    Cli get(get_args(
                {"get", "-c", "127.0.0.1", "-p", std::to_string(relay.receiver_port()), "-f", dst}),
            child("get"));
    Cli send(send_args(relay.sender_port()), child("send"));
    bool started = false;
    for (int i = 0; i < 4000 && !started; ++i) {
        started = progressed();
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started) << get.describe() << send.describe();
    Cli& stopped = c.stop_receiver ? get : send;
    Cli& other = c.stop_receiver ? send : get;
    stopped.process().signal(c.sig);
    // About two seconds at most, with room for a loaded machine.
    EXPECT_EQ(stopped.wait(5), c.sig == SIGINT ? 130 : 128 + c.sig) << stopped.describe();
    EXPECT_EQ(stopped.err().find("ERROR"), std::string::npos) << stopped.describe();
    relay.unthrottle();
    // Within seconds too: a paced end that slept through a burst did not notice for long.
    EXPECT_EQ(other.wait(5), FATAL) << other.describe();
    EXPECT_NE(other.err().find("FATAL ERROR: "), std::string::npos) << other.describe();
    EXPECT_TRUE(relay.finish(10));

    std::vector<std::string> problems = check_resumable(src, dst);
    EXPECT_TRUE(problems.empty()) << join(problems);
    both.clear(); // no limit for the completing run
    expect_completed_by_direct_run(dst);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, Stops,
    ::testing::Values(
        StopCase{"ReceiverWhileHeadersRunAhead", true, StopCase::HeadersAhead},
        StopCase{"SenderWhileHeadersRunAhead", false, StopCase::HeadersAhead},
        StopCase{"ReceiverInALargeFile", true, StopCase::InLargeFile},
        StopCase{"SenderInALargeFile", false, StopCase::InLargeFile},
        StopCase{"ReceiverInARatePause", true, StopCase::InRatePause},
        StopCase{"SenderInARatePause", false, StopCase::InRatePause},
        StopCase{"ReceiverKilledWhileHeadersRunAhead", true, StopCase::HeadersAhead, SIGKILL},
        StopCase{"SenderKilledWhileHeadersRunAhead", false, StopCase::HeadersAhead, SIGKILL},
        StopCase{"ReceiverKilledInALargeFile", true, StopCase::InLargeFile, SIGKILL},
        StopCase{"SenderKilledInALargeFile", false, StopCase::InLargeFile, SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
