// SPDX-License-Identifier: MIT
#include "engine/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using engine::WrittenFiles;

// Past the unsorted tail's size, in no order, on two devices with inodes in common: every file
// written is found, none other is, and a clear forgets them all.
TEST(WrittenFiles, FindsEveryFileWrittenAndNoOther) {
    std::vector<uint64_t> inodes(1500);
    for (std::size_t i = 0; i < inodes.size(); ++i)
        inodes[i] = 2 * i + 7; // odd: the even ones are never written
    std::shuffle(inodes.begin(), inodes.end(), std::mt19937_64(42));
    WrittenFiles written;
    for (std::size_t i = 0; i < inodes.size(); ++i) {
        written.insert({1, inodes[i]});
        if (i % 3 == 0)
            written.insert({2, inodes[i]});
        written.insert({1, inodes[i]}); // twice changes nothing
    }
    for (std::size_t i = 0; i < inodes.size(); ++i) {
        EXPECT_TRUE(written.count({1, inodes[i]})) << inodes[i];
        EXPECT_EQ(written.count({2, inodes[i]}), i % 3 == 0) << inodes[i];
        EXPECT_FALSE(written.count({1, inodes[i] + 1})) << inodes[i] + 1;
        EXPECT_FALSE(written.count({3, inodes[i]}));
    }
    written.clear();
    EXPECT_FALSE(written.count({1, inodes[0]}));
}
