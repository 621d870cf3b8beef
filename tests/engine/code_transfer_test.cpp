// SPDX-License-Identifier: MIT
// Files with a code, in both conversations: the records take files straight in and out while
// the digest follower reads the same handle at its own offsets on another thread. Nothing
// of that may move the position that the writer or the reader goes on from.
#include "common/net.h"
#include "common/tree.h"
#include "engine/digest.h"
#include "engine/engine.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace engine;
using namespace engine::test;

namespace {

class WithCode : public ::testing::TestWithParam<bool> {};

TEST_P(WithCode, LargeFilesArriveByteForByte) {
    const bool plain = GetParam();
    CapturedLog log;
    testkit::TempDir root;
    const std::string src = root.sub("src"), dst = root.sub("dst");
    // Well above the follower's size, and not a multiple of any block; the second is resumed
    // from a part that is there already, so the writer starts at an offset.
    const std::size_t big = std::size_t(6 * FOLLOW_SIZE + 12345);
    const std::string whole = testkit::pattern(big, 1), resumed = testkit::pattern(big, 2);
    testkit::make_file(src + "/tree/whole.bin", whole, 1500000000);
    testkit::make_file(src + "/tree/resumed.bin", resumed, 1500000001);
    testkit::make_file(src + "/tree/small", "small", 1500000002);
    testkit::make_file(dst + "/tree/resumed.bin", resumed.substr(0, 3 * 1024 * 1024 + 7));

    const std::string code = new_code();
    const uint16_t port = free_port();
    TransferRequest get;
    log.attach(get);
    get.role = Role::Server;
    get.direction = Direction::Receive;
    get.port = port;
    get.folder = dst;
    get.plain = plain;
    get.code = code;
    TransferRequest send;
    log.attach(send);
    send.role = Role::Client;
    send.direction = Direction::Send;
    send.host = "127.0.0.1";
    send.port = port;
    send.port_text = std::to_string(port);
    send.folder = src;
    send.plain = plain;
    send.code = code;
    send.entry = [](std::size_t index) -> std::optional<std::string> {
        return index == 0 ? std::optional<std::string>("tree") : std::nullopt;
    };

    Transfer receiving, sending;
    auto got = std::async(std::launch::async, [&] { return run_transfer(receiving, get); });
    for (int i = 0; i < 5000 && !testkit::is_listening(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto sent = std::async(std::launch::async, [&] { return run_transfer(sending, send); });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(sent.get().outcome, Outcome::Normal) << log.err();
    EXPECT_EQ(got.get().outcome, Outcome::Normal) << log.err();

    // Not EXPECT_EQ: a 24 MiB text in the failure helps nobody.
    EXPECT_TRUE(testkit::read_file(dst + "/tree/whole.bin") == whole);
    EXPECT_TRUE(testkit::read_file(dst + "/tree/resumed.bin") == resumed);
    EXPECT_EQ(testkit::compare_trees(src + "/tree", dst + "/tree"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Conversations, WithCode, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "Streamed"; });

} // namespace
