// SPDX-License-Identifier: MIT
// The receiving disk refuses to grow a file (a file-size limit on the receiving ferrik-cli, as
// `ulimit -f` sets it, SIGXFSZ and all): that file is reported and keeps a correct prefix
// without the sender's time, the other files arrive, and a later transfer completes it, in
// either conversation.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

using namespace engine::robust;

namespace {

constexpr int64_t LIMIT = 100000;
constexpr std::size_t BIG = 300000;

struct DiskCase {
    const char* name;
    std::size_t held_before; // bytes of big.bin that the receiver holds already
    bool plain;
};

void PrintTo(const DiskCase& c, std::ostream* os) {
    *os << c.name;
}

class DiskFails : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskFails, TheFileIsReportedTheRestArrivesAndALaterRunCompletesIt) {
    TempDir scratch;
    const std::string src = scratch.sub("src"), dst = scratch.sub("dst"),
                      logs = scratch.sub("logs");
    const std::string big = pattern(BIG, 11);
    make_file(src + "/first.txt", pattern(1000, 12), 1500000000);
    make_file(src + "/big.bin", big, 1500000100);
    make_file(src + "/later.txt", pattern(2000, 13), 1500000200);
    make_file(src + "/tree/sub/inner.bin", pattern(50000, 14), 1500000300);
    if (GetParam().held_before > 0)
        make_file(dst + "/big.bin", big.substr(0, GetParam().held_before), 1400000000);

    auto transfer = [&](int64_t limit, const std::string& tag, int* sender_status) {
        uint16_t port = free_port();
        std::vector<std::string> get_args{"get", "-p", std::to_string(port), "-f", dst};
        std::vector<std::string> send_args{
            "send",      "-c",      "127.0.0.1", "-p",  std::to_string(port), "-f", src,
            "first.txt", "big.bin", "later.txt", "tree"};
        if (GetParam().plain) {
            get_args.push_back("--plain");
            send_args.push_back("--plain");
        }
        Cli get(get_args, {logs, tag + "-get", limit});
        EXPECT_TRUE(wait_listening(port, get.process())) << get.describe();
        Cli send(send_args, {logs, tag + "-send", -1});
        *sender_status = send.wait();
        int status = get.wait();
        return std::make_pair(status, get.describe() + send.describe());
    };

    int sender = -1;
    auto [receiver, log] = transfer(LIMIT, "limited", &sender);
    EXPECT_EQ(receiver, 1) << log;
    // Between two Ferrik ends the sending end hears of it; with --plain it cannot.
    EXPECT_EQ(sender, GetParam().plain ? 0 : 1) << log;
    EXPECT_NE(log.find("ERROR: Cannot write file 'big.bin': File too large\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("ERROR: Peer could not store 'big.bin': File too large\n") ==
                  std::string::npos,
              GetParam().plain)
        << log;

    const std::string held = read_file(dst + "/big.bin");
    EXPECT_EQ(held.size(), static_cast<std::size_t>(LIMIT));
    EXPECT_EQ(held, big.substr(0, held.size()));
    struct stat st;
    ASSERT_EQ(::stat((dst + "/big.bin").c_str(), &st), 0);
    EXPECT_NE(st.st_mtim.tv_sec, 1500000100);
    // Everything else is complete, times included.
    for (const std::string& d : compare_trees(src, dst))
        EXPECT_NE(d.find("big.bin"), std::string::npos) << d;

    auto [again, again_log] = transfer(-1, "free", &sender);
    EXPECT_EQ(again, 0) << again_log;
    EXPECT_EQ(sender, 0) << again_log;
    std::vector<std::string> diff = compare_trees(src, dst);
    EXPECT_TRUE(diff.empty()) << (diff.empty() ? "" : diff.front()) << again_log;
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskFails,
                         ::testing::Values(DiskCase{"NewFile", 0, false},
                                           DiskCase{"ResumedFile", 60000, false},
                                           DiskCase{"NewFilePlain", 0, true},
                                           DiskCase{"ResumedFilePlain", 60000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiving folder on a small file system of the test's own that fills up: the files that
// fit arrive whole, the one that does not keeps a correct prefix, and between two Ferrik ends
// the sending end reports it too.
// A big file of several MiB is written, and digested, on a thread of its own.
struct FullCase {
    const char* name;
    bool plain;
    std::size_t big;
    const char* size;  // of the file system
    const char* whole; // the big file's Completed line, which must not come
};

class FullDisk : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullDisk, TheFilesThatFitArriveWholeAndBothEndsTellTheOneThatDidNot) {
    const bool plain = GetParam().plain;
    TempDir scratch;
    const std::string src = scratch.sub("src"), dst = scratch.sub("dst"),
                      logs = scratch.sub("logs");
    const std::string options = std::string("size=") + GetParam().size;
    if (::mount("ferrik-test", dst.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dst};
    const std::string big = pattern(GetParam().big, 31);
    make_file(src + "/first.bin", pattern(60000, 32), 1500000000);
    make_file(src + "/tree/inner.bin", pattern(40000, 33), 1500000100);
    make_file(src + "/big.bin", big, 1500000200);

    uint16_t port = free_port();
    std::vector<std::string> get_args{"get", "-p", std::to_string(port), "-f", dst};
    std::vector<std::string> send_args{"send", "-c", "127.0.0.1", "-p",   std::to_string(port),
                                       "-f",   src,  "first.bin", "tree", "big.bin"};
    if (plain) {
        get_args.push_back("--plain");
        send_args.push_back("--plain");
    }
    Cli get(get_args, {logs, "get", -1});
    ASSERT_TRUE(wait_listening(port, get.process())) << get.describe();
    Cli send(send_args, {logs, "send", -1});
    const int sender = send.wait(), receiver = get.wait();
    const std::string log = get.describe() + send.describe();
    EXPECT_EQ(receiver, 1) << log;
    EXPECT_EQ(sender, plain ? 0 : 1) << log;
    EXPECT_NE(get.err().find("ERROR: Cannot write file 'big.bin': No space left on device"),
              std::string::npos)
        << log;
    EXPECT_EQ(send.err().find("ERROR: Peer could not store 'big.bin': No space left on device") ==
                  std::string::npos,
              plain)
        << log;
    // The receiving end counts only what it got.
    EXPECT_EQ(get.out().find(GetParam().whole), std::string::npos) << log;
    EXPECT_NE(get.out().find("Completed 60,000 bytes"), std::string::npos) << log;
    EXPECT_TRUE(read_file(dst + "/first.bin") == pattern(60000, 32));
    EXPECT_TRUE(read_file(dst + "/tree/inner.bin") == pattern(40000, 33));
    const std::string held = read_file(dst + "/big.bin");
    EXPECT_LT(held.size(), big.size());
    EXPECT_TRUE(held == big.substr(0, held.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Conversations, FullDisk,
    ::testing::Values(FullCase{"Streamed", false, 1 << 20, "256k", "Completed 1,048,576 bytes"},
                      FullCase{"Plain", true, 1 << 20, "256k", "Completed 1,048,576 bytes"},
                      FullCase{"StreamedBig", false, 6 << 20, "4m", "Completed 6,291,456 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// A peer may name a FIFO that happens to lie in the receiving folder: opening it for
// writing would wait for a reader for ever, and no stop reaches a blocked open.
TEST(SpecialEntries, AFifoOfTheAnnouncedNameIsReportedAndTheTransferGoesOn) {
    TempDir scratch;
    const std::string src = scratch.sub("src"), dst = scratch.sub("dst"),
                      logs = scratch.sub("logs");
    make_file(src + "/pipe", pattern(500, 21), 1500000400);
    make_file(src + "/other", pattern(600, 22), 1500000500);
    ASSERT_EQ(::mkfifo((dst + "/pipe").c_str(), 0644), 0);

    uint16_t port = free_port();
    Cli get({"get", "-p", std::to_string(port), "-f", dst}, {logs, "get", -1});
    ASSERT_TRUE(wait_listening(port, get.process())) << get.describe();
    Cli send({"send", "-c", "127.0.0.1", "-p", std::to_string(port), "-f", src, "pipe", "other"},
             {logs, "send", -1});
    EXPECT_EQ(get.wait(20), 1) << get.describe();
    // The file carried the offer of the streamed conversation: its outcome still travels.
    EXPECT_EQ(send.wait(20), 1) << send.describe();
    EXPECT_NE(send.err().find("ERROR: Peer could not store 'pipe': Not a regular file"),
              std::string::npos)
        << send.describe();
    EXPECT_NE(get.err().find("ERROR: Cannot open file 'pipe': "), std::string::npos)
        << get.describe();
    struct stat st;
    ASSERT_EQ(::lstat((dst + "/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(read_file(dst + "/other") == pattern(600, 22));
}
