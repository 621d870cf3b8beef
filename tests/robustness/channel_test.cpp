// SPDX-License-Identifier: MIT
// The conversations go through their channel and nothing else: over a channel that moves its
// bytes in odd pieces and says "nothing now" at random, a transfer with a ferrik-cli peer
// gives the same folder and the same logs as over the plain socket, in both conversations
// and both directions.
#include "harness.h"

#include "engine/channel.h"
#include "engine/runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>

namespace fs = std::filesystem;
using namespace engine;
using namespace engine::robust;

namespace {

// A socket seen through a keyhole: at most a few bytes at a time, and often nothing.
class OddChannel : public Channel {
  public:
    // Takes ownership of sock, which the destructor closes, so the code that hands it over must
    // not close it too.
    OddChannel(plat::socket_t sock, uint32_t seed) : sock_(sock), random_(seed) {}
    ~OddChannel() override { plat::close_socket(sock_); }

    // A refusal comes before the socket is touched and ignores wait, so even a caller that asked
    // to block can get WouldBlock with a count of 0. When it does send, it offers at most one
    // piece, so the caller has to go on from the returned count.
    plat::Io send(const void* buffer, std::size_t length, bool wait) override {
        if (refuse())
            return {plat::Io::WouldBlock, 0};
        return plat::send(sock_, buffer, piece(length), wait);
    }
    plat::Io receive(void* buffer, std::size_t length, bool wait) override {
        if (refuse())
            return {plat::Io::WouldBlock, 0};
        return plat::receive(sock_, buffer, piece(length), wait);
    }
    // One call in four answers Yes without looking at events, wake or the timeout; the others pass
    // all three on to the real wait.
    plat::Ready wait(short events, const plat::Wake* wake, int timeout_ms) override {
        // Now and then ready when it is not: the caller must try again, not trust the wait.
        if (random_() % 4 == 0)
            return plat::Ready::Yes;
        return plat::wait(sock_, events, wake, timeout_ms);
    }
    bool shutdown_write() override { return plat::shutdown_write(sock_); }
    // Never reports the peer as gone, so a caller can learn of it only from what send and receive
    // return.
    bool peer_gone(bool) override { return false; }
    void set_blocking(bool blocking) override { plat::set_blocking(sock_, blocking); }
    plat::socket_t socket() const override { return sock_; }

  private:
    bool refuse() { return random_() % 3 == 0; }
    // Caps a request at a randomly drawn size and never raises it: for a length of 300, a draw of
    // 256 gives 256 and a draw of 4093 gives 300. A length of 0 stays 0.
    std::size_t piece(std::size_t length) {
        const std::size_t sizes[] = {1, 2, 3, 7, 255, 256, 257, 4093, 65536};
        std::size_t most = sizes[random_() % (sizeof sizes / sizeof sizes[0])];
        return length < most ? length : most;
    }

    plat::socket_t sock_;
    // One generator serves refusals, piece sizes and false readiness, so each draw depends on how
    // many calls of any kind came before it.
    std::mt19937 random_;
};

// Adds to SocketChannel the closing of the socket, so that run can give up its descriptor to
// either kind of channel in the same way.
class PlainChannel : public SocketChannel {
  public:
    explicit PlainChannel(plat::socket_t sock) : SocketChannel(sock), sock_(sock) {}
    ~PlainChannel() override { plat::close_socket(sock_); }

  private:
    plat::socket_t sock_;
};

// Returns a listening loopback socket, or -1 if the port cannot be bound or listened on. The
// backlog of 1 is enough for the single peer that run starts.
int listen_on(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(s, 1) < 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Retries because the peer process may not be listening yet: 1000 tries with 5 ms between them
// give it at least 5 seconds before -1 is returned. Each try takes a new socket, since the state
// of one whose connect failed is not specified.
int connect_to(uint16_t port) {
    for (int tries = 0; tries < 1000; ++tries) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return s;
        ::close(s);
        usleep(5000);
    }
    return -1;
}

// Reads from the start whatever the position was. The flush and rewind are needed because a stream
// may not go from writing to reading without them.
std::string read_all(FILE* f) {
    std::string text;
    fflush(f);
    rewind(f);
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    return text;
}

// Redraws and timing figures are the only parts of a log that may differ.
std::string masked(const std::string& log) {
    // Drops each carriage return with the text after it, up to the next one or the line's end:
    // "10%\r20%\r30%\n" becomes "10%\n".
    static const std::regex redraw("\r[^\r\n]*");
    // Keeps the byte count, which must agree between the runs, and replaces only the rest of the
    // line with T.
    static const std::regex figures("(Completed [0-9,]+ bytes in )[^\n]*");
    // Each run asks for its own free port, so the number after the loopback address becomes P.
    static const std::regex port("(127\\.0\\.0\\.1:)[0-9]+");
    std::string s = std::regex_replace(std::regex_replace(log, redraw, ""), figures, "$1T");
    return std::regex_replace(s, port, "$1P");
}

// The defaults stand for failure, so a run that returns before the transfer starts fails the
// test's checks on outcome and status.
struct Ends {
    int status = -1; // the peer's
    Outcome outcome = Outcome::Fatal;
    std::string out, err, peer_out, peer_err;
};

void make_source(const std::string& src) {
    make_file(src + "/tree/a.bin", pattern(300000, 1), 1200000000);
    make_file(src + "/tree/small.txt", "small", 1200000001);
    make_file(src + "/tree/empty", "", 1200000002);
    make_file(src + "/tree/deep/er/b.bin", pattern(70000, 2), 1200000003);
    // Directories with no file below them must arrive as well.
    fs::create_directories(src + "/tree/nothing/inside");
    for (int i = 0; i < 40; ++i)
        make_file(src + "/tree/many/f" + std::to_string(i), pattern(100 + i * 37, i), 1300000000);
    make_file(src + "/last.txt", pattern(5000, 9), 1200000004);
}

// This process is one end, over the channel that `odd` asks for; a ferrik-cli the other.
Ends run(bool odd, bool plain, bool sending, const std::string& here, const std::string& there,
         const std::string& logs, const std::string& stem) {
    Ends r;
    const uint16_t port = free_port();
    std::vector<std::string> args;
    int sock = -1;
    std::unique_ptr<Cli> peer;
    if (sending) {
        args = {"get", "-p", std::to_string(port), "-f", there};
        if (plain)
            args.push_back("--plain");
        peer = std::make_unique<Cli>(args, ChildOptions{logs, stem + "-peer"});
        // Here the peer is the listening end and has only just been started, hence the retries in
        // connect_to.
        sock = connect_to(port);
    } else {
        // Listening starts before the peer does, so its connection attempt finds the port open.
        int listener = listen_on(port);
        args = {"send", "-c",  "127.0.0.1", "-p",      std::to_string(port),
                "-f",   there, "tree",      "last.txt"};
        if (plain)
            args.push_back("--plain");
        peer = std::make_unique<Cli>(args, ChildOptions{logs, stem + "-peer"});
        sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    if (sock < 0)
        return r;
    plat::tune_connected(sock);
    std::unique_ptr<Channel> channel;
    // The seed follows the port, so the pattern of refusals and pieces can differ from run to run.
    if (odd)
        channel = std::make_unique<OddChannel>(sock, 1234 + port);
    else
        channel = std::make_unique<PlainChannel>(sock);

    FILE* out = tmpfile();
    FILE* err = tmpfile();
    TransferRequest request;
    request.log_out = out;
    request.log_err = err;
    request.direction = sending ? Direction::Send : Direction::Receive;
    request.folder = here;
    request.plain = plain;
    const std::vector<std::string> items{"tree", "last.txt"};
    // Gives the items by index and ends the list with nullopt at index 2. It holds items by
    // reference, so items must outlive the transfer.
    request.entry = [&items](std::size_t i) -> std::optional<std::string> {
        if (i < items.size())
            return items[i];
        return std::nullopt;
    };
    Transfer transfer;
    TransferResult result = run_on_channel(transfer, request, std::move(channel));
    r.outcome = result.outcome;
    r.out = read_all(out);
    r.err = read_all(err);
    fclose(out);
    fclose(err);
    // The peer's logs are read only after it has exited, when nothing more can be added to them.
    r.status = peer->wait();
    r.peer_out = peer->out();
    r.peer_err = peer->err();
    return r;
}

// The parameters are plain, then sending; the test and the name generator both rely on this order.
class OverAChannel : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(OverAChannel, GivesWhatTheSocketGives) {
    const auto [plain, sending] = GetParam();
    TempDir scratch;
    const std::string src = scratch.sub("src"), logs = scratch.sub("logs");
    make_source(src);
    Ends runs[2];
    std::string folders[2];
    // The first pass uses the plain socket and sets the reference, the second the odd channel.
    // Each has its own destination folder, so nothing is already there from the other.
    for (int odd = 0; odd < 2; ++odd) {
        folders[odd] = scratch.sub(odd ? "odd" : "socket");
        const std::string& here = sending ? src : folders[odd];
        const std::string& there = sending ? folders[odd] : src;
        runs[odd] = run(odd, plain, sending, here, there, logs, odd ? "odd" : "socket");
        SCOPED_TRACE(odd ? "odd channel" : "socket");
        // Stops at the first failed run, since comparing folders and logs makes sense only for two
        // completed transfers.
        ASSERT_EQ(runs[odd].outcome, Outcome::Normal) << runs[odd].err << runs[odd].peer_err;
        ASSERT_EQ(runs[odd].status, 0) << runs[odd].peer_err;
    }
    EXPECT_TRUE(compare_trees(folders[0], folders[1]).empty());
    // Two runs could agree and both be wrong, so the tree is also held against its source.
    // last.txt lies outside it and is covered only by the comparison of the two folders.
    EXPECT_TRUE(compare_trees(src + "/tree", folders[1] + "/tree").empty());
    EXPECT_EQ(masked(runs[0].out), masked(runs[1].out));
    // Compared without masking, so this end's error log must match to the byte.
    EXPECT_EQ(runs[0].err, runs[1].err);
    EXPECT_EQ(masked(runs[0].peer_out), masked(runs[1].peer_out));
    EXPECT_EQ(masked(runs[0].peer_err), masked(runs[1].peer_err));
    // Equal logs could both be empty; this shows that the transfer was really logged.
    EXPECT_NE(runs[1].out.find("Transferring 'a.bin'"), std::string::npos) << runs[1].out;
}

INSTANTIATE_TEST_SUITE_P(Conversations, OverAChannel,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             // Gives names such as "streamed_sending" for plain false and sending
                             // true.
                             return std::string(std::get<0>(info.param) ? "plain" : "streamed") +
                                    (std::get<1>(info.param) ? "_sending" : "_receiving");
                         });

} // namespace
