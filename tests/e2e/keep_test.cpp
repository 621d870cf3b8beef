// SPDX-License-Identifier: MIT
// A listening end that stays for the next transfer (--keep).
#include "support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class Keep : public ::testing::Test {
  protected:
    // The kept end, waiting on a port of its own.
    std::unique_ptr<Process> listen(std::vector<std::string> args) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = std::to_string(free_port());
            args.insert(args.begin() + 1, {"--keep", "-p", port});
            auto end = std::make_unique<Process>(args, dir / ("kept" + std::to_string(attempt)));
            if (wait_listening(std::stoi(port), *end))
                return end;
            if (end->running() || !contains(end->err(), "Could not open port"))
                break;
            args.erase(args.begin() + 1, args.begin() + 4);
        }
        ADD_FAILURE() << "the kept end did not start";
        return nullptr;
    }

    std::unique_ptr<Process> peer(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"-c", "127.0.0.1", "-p", port});
        return std::make_unique<Process>(args, dir / ("peer" + std::to_string(++peers_)));
    }

    // Until the kept end has said "Waiting" for the n-th time: it is back at its port.
    static bool waits(Process& end, std::size_t n) {
        for (int i = 0; i < 2000; ++i) {
            std::size_t count = 0;
            const std::string err = end.err();
            for (std::size_t at = err.find("Waiting for connexion"); at != std::string::npos;
                 at = err.find("Waiting for connexion", at + 1))
                ++count;
            if (count >= n)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempDir dir;
    const std::string src = dir / "src";
    std::string port;

  private:
    int peers_ = 0;
};

// Three peers in a row take the same items; the second finds one gone, which is that
// transfer's ERROR. Each transfer's outcome is its own line, and the stop at the end leaves
// the worst of them as the exit status.
TEST_F(Keep, ThreeTransfersInARowEndWithTheWorstStatus) {
    make_file(src + "/a.txt", "a\n");
    make_file(src + "/b.txt", "b\n");
    auto kept = listen({"send", "-f", src, "a.txt", "b.txt"});
    ASSERT_TRUE(kept);
    for (int n = 1; n <= 3; ++n) {
        const std::string dst = dir / ("dst" + std::to_string(n));
        fs::create_directories(dst);
        if (n == 2)
            fs::rename(src + "/b.txt", dir / "b.txt");
        if (n == 3)
            fs::rename(dir / "b.txt", src + "/b.txt");
        auto get = peer({"get", "-f", dst});
        EXPECT_EQ(get->exit_code(), 0) << get->err();
        EXPECT_EQ(read_file(dst + "/a.txt"), "a\n");
        EXPECT_EQ(fs::exists(dst + "/b.txt"), n != 2);
        ASSERT_TRUE(waits(*kept, std::size_t(n) + 1)) << kept->err();
    }
    kept->signal(SIGINT);
    EXPECT_EQ(kept->exit_code(), 1) << kept->err();
    const std::string err = kept->err();
    const std::size_t first = err.find("Transfer 1 ended normally\n");
    const std::size_t error = err.find("ERROR: Cannot stat item 'b.txt'");
    const std::size_t second = err.find("Transfer 2 ended normally, but an item failed\n");
    const std::size_t third = err.find("Transfer 3 ended normally\n");
    EXPECT_TRUE(first < error && error < second && second < third && third != std::string::npos)
        << err;
}

// While a slow transfer runs, a Ferrik peer that comes too is told that the end is busy, one
// that speaks only the plain conversation is closed; the running transfer goes on, and the
// port then takes the next peer.
TEST_F(Keep, APeerDuringATransferIsTurnedAway) {
    make_file(src + "/slow.bin", pattern(600000, 5));
    make_file(src + "/x.txt", "x\n");
    const std::string dst = dir / "dst";
    fs::create_directories(dst);
    auto kept = listen({"get", "-f", dst});
    ASSERT_TRUE(kept);
    auto slow = peer({"send", "-l", "150", "-f", src, "slow.bin"});
    for (int i = 0; i < 1000 && !contains(kept->out(), "*** Transferring 'slow.bin'"); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(contains(kept->out(), "*** Transferring 'slow.bin'")) << kept->out();

    auto ferrik = peer({"send", "-f", src, "x.txt"});
    EXPECT_EQ(ferrik->exit_code(), 3);
    EXPECT_TRUE(contains(ferrik->err(), "FATAL ERROR: The peer is busy with another transfer"))
        << ferrik->err();
    auto plain = peer({"send", "--plain", "-f", src, "x.txt"});
    EXPECT_EQ(plain->exit_code(), 3);
    EXPECT_TRUE(contains(plain->err(), "FATAL ERROR: Receiving data")) << plain->err();
    EXPECT_TRUE(slow->running()) << "the transfer was to outlast both: make it slower";

    EXPECT_EQ(slow->exit_code(), 0) << slow->err();
    ASSERT_TRUE(waits(*kept, 2)) << kept->err();
    auto next = peer({"send", "-f", src, "x.txt"});
    EXPECT_EQ(next->exit_code(), 0) << next->err();
    ASSERT_TRUE(waits(*kept, 3)) << kept->err();
    kept->signal(SIGINT);
    EXPECT_EQ(kept->exit_code(), 0) << kept->err();
    EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{});
    EXPECT_FALSE(contains(kept->err(), "Transfer 3")) << kept->err();
}

// With a code, the peer that comes during a transfer learns it in the exchange of codes.
TEST_F(Keep, WithACodeTheBusyPeerIsToldToo) {
    make_file(src + "/slow.bin", pattern(600000, 6));
    make_file(src + "/x.txt", "x\n");
    make_file(dir / "code", "7KQM-2XWD-9TPA\n");
    const std::string dst = dir / "dst";
    fs::create_directories(dst);
    auto kept = listen({"get", "--code-file", dir / "code", "-f", dst});
    ASSERT_TRUE(kept);
    auto slow = peer({"send", "--code-file", dir / "code", "-l", "150", "-f", src, "slow.bin"});
    for (int i = 0; i < 1000 && !contains(kept->out(), "*** Transferring 'slow.bin'"); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(contains(kept->out(), "*** Transferring 'slow.bin'")) << kept->out();
    auto second = peer({"send", "--code-file", dir / "code", "-f", src, "x.txt"});
    EXPECT_EQ(second->exit_code(), 3);
    EXPECT_TRUE(contains(second->err(), "FATAL ERROR: The peer is busy with another transfer"))
        << second->err();
    EXPECT_EQ(slow->exit_code(), 0) << slow->err();
    ASSERT_TRUE(waits(*kept, 2)) << kept->err();
    kept->signal(SIGINT);
    EXPECT_EQ(kept->exit_code(), 0) << kept->err();
}

} // namespace
} // namespace engine::e2e
