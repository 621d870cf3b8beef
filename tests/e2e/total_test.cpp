// SPDX-License-Identifier: MIT
// ferrik-cli --total: the files' bars are left out and the log keeps its lines.
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(Total, LeavesOutEachFilesBarAndKeepsTheLogLines) {
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "dst");
    for (int i = 0; i < 3; ++i)
        make_file(dir / ("src/f" + std::to_string(i)), pattern(300000, unsigned(i)));
    make_file(dir / "src/empty", "");
    Pair pair =
        start_pair(Listener::Receiver, {"--total", "-f", dir / "src", "f0", "f1", "f2", "empty"},
                   {"-f", dir / "dst"}, dir / "run");
    ASSERT_EQ(pair.sender->exit_code(), 0) << pair.sender->err();
    ASSERT_EQ(pair.receiver->exit_code(), 0) << pair.receiver->err();
    EXPECT_EQ(compare_trees(dir / "src", dir / "dst"), std::vector<std::string>{});

    const std::string total = pair.sender->out();
    const std::string bars = pair.receiver->out();
    EXPECT_EQ(total.find('\r'), std::string::npos) << total;
    EXPECT_EQ(total.find("% ["), std::string::npos) << total;
    EXPECT_NE(bars.find("% ["), std::string::npos) << bars; // the other end draws its bars
    EXPECT_EQ(count(total, "*** Transferring '"), 4u) << total;
    EXPECT_EQ(count(total, "Completed 300,000 bytes in "), 3u) << total;
    // The Completed line follows its Transferring line straight away: no empty line where
    // the bar was.
    EXPECT_NE(total.find("*** Transferring 'f0' (300,000 bytes)\nCompleted 300,000 bytes in "),
              std::string::npos)
        << total;
    EXPECT_NE(total.find("*** Transferring 'empty' (0 bytes)\n\n"), std::string::npos) << total;
}

} // namespace
} // namespace engine::e2e
