// SPDX-License-Identifier: MIT
// A chain of nested directories whose full path is far longer than PATH_MAX travels whole, and
// trees travel under low limits on descriptors.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace engine::robust;

namespace {

std::string level_name(int level) {
    return "level-" + std::to_string(level) + "-of-the-long-chain";
}

// Made by handle: a path of this length cannot be handed to the file system at once. A file
// sits at every level that is a multiple of file_every.
void make_chain(const std::string& top, int depth, int file_every = 1) {
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << strerror(errno);
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0) << strerror(errno);
    for (int level = 0; level < depth; ++level) {
        if (level % file_every == 0) {
            std::string file = "f" + std::to_string(level);
            int f = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0) << strerror(errno);
            std::string content = pattern(static_cast<std::size_t>(level % 1000 * 7 + 1), level);
            ASSERT_EQ(::write(f, content.data(), content.size()),
                      static_cast<ssize_t>(content.size()));
            timespec times[2] = {{1300000000 + level, 0}, {1300000000 + level, 0}};
            ASSERT_EQ(futimens(f, times), 0);
            ::close(f);
        }
        std::string name = level_name(level);
        ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0) << strerror(errno);
        int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0) << strerror(errno);
        ::close(dir);
        dir = next;
    }
    ::close(dir);
}

// Levels of the chain that arrived: how far down the received copy goes.
int depth_of(const std::string& top) {
    int depth = 0;
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir >= 0) {
        int next = ::openat(dir, level_name(depth).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = next;
        if (dir >= 0)
            ++depth;
    }
    return depth;
}

TEST(DeepChain, ThreeHundredNestedDirectoriesArriveWhole) {
    TempDir scratch;
    const std::string src = scratch.sub("src"), dst = scratch.sub("dst"),
                      logs = scratch.sub("logs");
    make_chain(src + "/chain", 300);

    uint16_t port = free_port();
    Cli get({"get", "-p", std::to_string(port), "-f", dst}, {logs, "get", -1});
    ASSERT_TRUE(wait_listening(port, get.process())) << get.describe();
    Cli send({"send", "-c", "127.0.0.1", "-p", std::to_string(port), "-f", src, "chain"},
             {logs, "send", -1});
    EXPECT_EQ(send.wait(), 0) << send.describe();
    EXPECT_EQ(get.wait(), 0) << get.describe();
    std::vector<std::string> diff = compare_trees(src, dst);
    EXPECT_TRUE(diff.empty()) << diff.size()
                              << " differences, first: " << (diff.empty() ? "" : diff.front());
}

// Deeper than a walk that recursed once per level could go; each end keeps a handle per
// level, which 20,000 descriptors allow.
TEST(DeepChain, TwelveThousandNestedDirectoriesArriveWhole) {
    TempDir scratch;
    const std::string src = scratch.sub("src"), dst = scratch.sub("dst"),
                      logs = scratch.sub("logs");
    make_chain(src + "/chain", 12000, 1000);

    uint16_t port = free_port();
    Cli get({"get", "-p", std::to_string(port), "-f", dst}, {logs, "get", -1, 20000});
    ASSERT_TRUE(wait_listening(port, get.process())) << get.describe();
    Cli send({"send", "-c", "127.0.0.1", "-p", std::to_string(port), "-f", src, "chain"},
             {logs, "send", -1, 20000});
    EXPECT_EQ(send.wait(120), 0) << send.describe();
    EXPECT_EQ(get.wait(120), 0) << get.describe();
    EXPECT_EQ(depth_of(dst + "/chain"), 12000);
    std::vector<std::string> diff = compare_trees(src, dst);
    EXPECT_TRUE(diff.empty()) << diff.size()
                              << " differences, first: " << (diff.empty() ? "" : diff.front());
}

// A sending end that runs out of descriptors names the directory it could not enter, the
// other end goes on, and both end normally with the item error counted. A receiving end
// holds a bounded number of directory handles, so the same limit takes the whole chain, in
// either conversation.
TEST(DeepChain, ALimitOfDescriptorsStopsOnlyTheSendingEnd) {
    struct Case {
        const char* limited;
        bool plain;
    };
    const Case cases[] = {{"send", false}, {"get", false}, {"get", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.limited) + (c.plain ? " --plain" : " streamed"));
        TempDir scratch;
        const std::string src = scratch.sub("src"), dst = scratch.sub("dst"),
                          logs = scratch.sub("logs");
        make_chain(src + "/chain", 1000, 100);
        const bool send_limited = std::string(c.limited) == "send";
        uint16_t port = free_port();
        std::vector<std::string> get_args{"get", "-p", std::to_string(port), "-f", dst};
        std::vector<std::string> send_args{"send", "-c", "127.0.0.1", "-p", std::to_string(port),
                                           "-f",   src,  "chain"};
        if (c.plain) {
            get_args.push_back("--plain");
            send_args.push_back("--plain");
        }
        Cli get(get_args, {logs, "get", -1, send_limited ? -1 : 200});
        ASSERT_TRUE(wait_listening(port, get.process())) << get.describe();
        Cli send(send_args, {logs, "send", -1, send_limited ? 200 : -1});
        const int send_status = send.wait(), get_status = get.wait();
        // 1: the transfer ended normally with item errors; never a signal (128 + n).
        EXPECT_EQ(send_status, send_limited ? 1 : 0) << send.describe();
        EXPECT_EQ(get_status, 0) << get.describe();
        if (send_limited) {
            const std::string err = send.err();
            EXPECT_NE(err.find("ERROR: Cannot open dir 'level-"), std::string::npos)
                << send.describe();
            EXPECT_NE(err.find("Too many open files"), std::string::npos) << send.describe();
            // What arrived is the chain down to where the descriptors ran out, and whole.
            const int depth = depth_of(dst + "/chain");
            EXPECT_GT(depth, 100);
            EXPECT_LT(depth, 200);
            EXPECT_TRUE(check_resumable(src, dst).empty());
        } else {
            EXPECT_EQ(get.err().find("ERROR"), std::string::npos) << get.describe();
            EXPECT_EQ(depth_of(dst + "/chain"), 1000);
            EXPECT_TRUE(compare_trees(src, dst).empty());
        }
    }
}

// Under a low limit of descriptors the streamed conversation moves what the one-answer one
// moves: it waits for answers or opens a directory again rather than failing.
TEST(DescriptorLimit, TheStreamedConversationStaysWithinIt) {
    struct Case {
        const char* what;
        bool send_limited;
        int limit;
        int dirs, files_per_dir;
        std::size_t file_size;
    };
    const Case cases[] = {
        {"a receiving end, 500 directories of one file", false, 64, 500, 1, 3000},
        // Files this large are held open until their answers come.
        {"a sending end, 100 files that are held open", true, 32, 1, 100, 100000},
    };
    for (const Case& c : cases) {
        for (bool plain : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (plain ? ", --plain" : ", streamed"));
            TempDir scratch;
            const std::string src = scratch.sub("src"), dst = scratch.sub("dst"),
                              logs = scratch.sub("logs");
            for (int d = 0; d < c.dirs; ++d)
                for (int f = 0; f < c.files_per_dir; ++f)
                    make_file(src + "/tree/d" + std::to_string(d) + "/f" + std::to_string(f),
                              pattern(c.file_size, d * 1000 + f), 1300000000 + d);
            uint16_t port = free_port();
            std::vector<std::string> get_args{"get", "-p", std::to_string(port), "-f", dst};
            std::vector<std::string> send_args{
                "send", "-c", "127.0.0.1", "-p", std::to_string(port), "-f", src, "tree"};
            if (plain) {
                get_args.push_back("--plain");
                send_args.push_back("--plain");
            }
            Cli get(get_args, {logs, "get", -1, c.send_limited ? -1 : c.limit});
            ASSERT_TRUE(wait_listening(port, get.process())) << get.describe();
            Cli send(send_args, {logs, "send", -1, c.send_limited ? c.limit : -1});
            EXPECT_EQ(send.wait(), 0) << send.describe();
            EXPECT_EQ(get.wait(), 0) << get.describe();
            std::vector<std::string> diff = compare_trees(src, dst);
            EXPECT_TRUE(diff.empty())
                << diff.size() << " differences, first: " << (diff.empty() ? "" : diff.front());
        }
    }
}

// A soft limit far below the hard one, as a shell or a service manager may leave it: each end
// raises its own, so a streamed chain of 100 directories with a file in each arrives whole,
// although the sending end holds a handle per level.
TEST(DescriptorLimit, ALowSoftLimitUnderAHigherHardOneIsRaised) {
    for (const char* limited : {"send", "get"}) {
        SCOPED_TRACE(std::string(limited) + " limited");
        TempDir scratch;
        const std::string src = scratch.sub("src"), dst = scratch.sub("dst"),
                          logs = scratch.sub("logs");
        make_chain(src + "/chain", 100);
        const bool send_limited = std::string(limited) == "send";
        const ChildOptions low{logs, "low", -1, 32, false, 1024}, unlimited{logs, "unlimited", -1};
        uint16_t port = free_port();
        Cli get({"get", "-p", std::to_string(port), "-f", dst}, send_limited ? unlimited : low);
        ASSERT_TRUE(wait_listening(port, get.process())) << get.describe();
        Cli send({"send", "-c", "127.0.0.1", "-p", std::to_string(port), "-f", src, "chain"},
                 send_limited ? low : unlimited);
        EXPECT_EQ(send.wait(), 0) << send.describe();
        EXPECT_EQ(get.wait(), 0) << get.describe();
        std::vector<std::string> diff = compare_trees(src, dst);
        EXPECT_TRUE(diff.empty()) << diff.size()
                                  << " differences, first: " << (diff.empty() ? "" : diff.front());
    }
}

} // namespace
