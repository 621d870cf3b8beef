// SPDX-License-Identifier: MIT
// A chain of nested directories whose full path is far longer than PATH_MAX travels whole.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace engine::robust;

namespace {

constexpr int DEPTH = 300;

// Made by handle: a path of this length cannot be handed to the file system at once.
void make_chain(const std::string& top) {
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << strerror(errno);
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0) << strerror(errno);
    for (int level = 0; level < DEPTH; ++level) {
        std::string name = "level-" + std::to_string(level) + "-of-the-long-chain";
        std::string file = "f" + std::to_string(level);
        int f = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(f, 0) << strerror(errno);
        std::string content = pattern(static_cast<std::size_t>(level * 7 + 1), level);
        ASSERT_EQ(::write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        timespec times[2] = {{1300000000 + level, 0}, {1300000000 + level, 0}};
        ASSERT_EQ(futimens(f, times), 0);
        ::close(f);
        ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0) << strerror(errno);
        int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0) << strerror(errno);
        ::close(dir);
        dir = next;
    }
    ::close(dir);
}

TEST(DeepChain, ThreeHundredNestedDirectoriesArriveWhole) {
    TempDir scratch;
    const std::string src = scratch.sub("src"), dst = scratch.sub("dst"),
                      logs = scratch.sub("logs");
    make_chain(src + "/chain");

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

} // namespace
