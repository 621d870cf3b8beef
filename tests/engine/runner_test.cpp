// SPDX-License-Identifier: MIT
#include "common/child_process.h"
#include "engine/engine.h"
#include "engine/protocol.h"
#include "support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

using namespace engine;
using namespace engine::test;

namespace {

// Runs a transfer on its own thread, as the window's worker does.
class Background {
  public:
    // Attaches the log, replaces any announce callback the request carried, and starts the thread
    // last, once all members are constructed. Both lambdas hold this, so a Background must stay at
    // one address for its whole life; code that keeps several holds them by unique_ptr.
    Background(CapturedLog& log, TransferRequest request) : request_(std::move(request)) {
        log.attach(request_);
        request_.announce = [this](const std::string& text) {
            // The text is written before the flag is set. A thread that has seen the flag as true
            // may therefore read the string without a lock.
            announced_ = text;
            announced_flag_.store(true);
        };
        result_ =
            std::async(std::launch::async, [this] { return run_transfer(transfer_, request_); });
    }
    // The worker uses the members through this, so it must have ended before they are destroyed.
    // Asking for a stop first keeps a test that left early through an ASSERT from waiting for a
    // peer that will not come.
    ~Background() {
        request_stop();
        // The future is no longer valid once finish() has taken the result, and waiting on it then
        // would be undefined.
        if (result_.valid())
            result_.wait();
    }
    void request_stop() { transfer_.request_stop(); }
    bool wait_announced() {
        // Polls about once a millisecond, so it gives up after roughly two seconds or a little
        // more. The return value is a last look at the flag, not a sign that the loop ran to its
        // end.
        for (int i = 0; i < 2000 && !announced_flag_.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return announced_flag_.load();
    }
    // The announcement comes before the listening socket is bound: a peer that connects
    // between the two is refused.
    bool wait_listening() {
        if (!wait_announced())
            return false;
        // Starts only after the announcement and then probes the port itself, for up to 5000
        // rounds. Tests that start a real sender against this end need it, because a sender that
        // comes too early is refused.
        for (int i = 0; i < 5000 && !testkit::is_listening(request_.port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return testkit::is_listening(request_.port);
    }
    // Bounded, so a stop that does not act fails the test instead of hanging it.
    std::optional<TransferResult> finish(int seconds = 20) {
        // On a timeout the future stays valid, so the destructor still stops and joins the worker.
        // On success get() empties the future, so finish() must not be called again after it has
        // returned a result.
        if (result_.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready)
            return std::nullopt;
        return result_.get();
    }
    // Reads without a lock, so call it only after wait_announced() has returned true or the
    // transfer has finished.
    std::string announced() const { return announced_; }

  private:
    engine::Transfer transfer_;
    TransferRequest request_;
    std::string announced_;
    std::atomic<bool> announced_flag_{false};
    std::future<TransferResult> result_;
};

// A request to listen on the port and receive. The folder is left at its default, so tests that
// care where files land set it themselves or rely on the current directory.
TransferRequest server_get(uint16_t port) {
    TransferRequest r;
    r.role = Role::Server;
    r.direction = Direction::Receive;
    r.port = port;
    return r;
}

// Covers both halves of a stop during the wait for a peer: the transfer ends as Stopped without an
// error line, and a second transfer can then bind the same port and complete.
TEST(Runner, StopWhileWaitingForAPeerFreesThePortAtOnce) {
    TempDir dir;
    CapturedLog log;
    uint16_t port = free_port();
    {
        Background t(log, server_get(port));
        ASSERT_TRUE(t.wait_announced());
        // The announcement comes before the socket is bound, so this pause gives the worker time
        // to reach the wait that the stop is meant to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        t.request_stop();
        auto result = t.finish();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, Outcome::Stopped);
        EXPECT_EQ(t.announced(), "Waiting for connexion ...");
    }
    EXPECT_EQ(log.err(), "");
    // The next transfer can listen on the same port straight away.
    Background again(log, server_get(port));
    TransferState peer_state;
    log.attach(peer_state);
    int peer = connect_when_listening(port);
    ASSERT_GE(peer, 0);
    // An end header alone is a complete conversation with no files, which is enough to bring the
    // listening end to a Normal outcome.
    send_header(peer_state, peer, HDR_END, false, 0, 0, nullptr);
    auto result = again.finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Outcome::Normal);
    plat::close_socket(peer);
}

// The stop is requested before run_transfer is entered, so nothing is there yet to be woken. The
// transfer has to remember the request and honour it when it starts, or this call would wait for a
// peer that never connects.
TEST(Runner, StopBeforeTheSocketExistsIsNotLost) {
    TempDir dir;
    CapturedLog log;
    engine::Transfer transfer;
    // Without a Background the test does its own wiring: the log is attached both to the
    // transfer's state and, below, to the request.
    log.attach(transfer.state());
    transfer.request_stop();
    TransferRequest r = server_get(free_port());
    log.attach(r);
    TransferResult result = run_transfer(transfer, r);
    EXPECT_EQ(result.outcome, Outcome::Stopped);
    EXPECT_EQ(log.err(), "");
}

// The host is what the request asks for and shown is how the announcement must print it, which
// differs for an IPv6 address given without brackets.
struct ConnectCase {
    int family;
    const char* host;
    const char* shown;
};

class StopWhileConnecting : public testing::TestWithParam<ConnectCase> {};

TEST_P(StopWhileConnecting, EndsTheWaitAtOnce) {
    const ConnectCase& c = GetParam();
    TempDir dir;
    CapturedLog log;
    // A listener whose queue is full leaves further connects hanging in SYN_SENT.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Only the family and the loopback address are filled in. The port stays zero from the
    // initialisation above, so bind picks a free one.
    if (c.family == AF_INET6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(addr);
        six.sin6_family = AF_INET6;
        six.sin6_addr = in6addr_loopback;
        len = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(addr);
        four.sin_family = AF_INET;
        four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof four;
    }
    int listener = stream_socket(false, c.family);
    // A failed socket call leaves bound false without trying bind. For IPv6 that means a skipped
    // case, since a machine may lack it; for IPv4 the assertion below fails the test.
    const bool bound =
        listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (!bound && c.family == AF_INET6) {
        plat::close_socket(listener);
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
    ASSERT_TRUE(bound);
    // A backlog of zero asks for the shortest queue the system allows, so a few connections are
    // enough to fill it.
    ASSERT_EQ(::listen(listener, 0), 0);
    // Reads back the port that bind chose. The fillers connect to this address and the request
    // takes its port from it.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // Nothing ever accepts these connections. Their results are ignored because they matter only
    // for the room they take in the queue.
    for (int i = 0; i < 4; ++i) {
        int s = stream_socket(true, c.family);
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), len);
        fillers.push_back(s);
    }
    TransferRequest r;
    log.attach(r);
    r.role = Role::Client;
    r.host = c.host;
    r.port = ntohs(c.family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(addr).sin_port);
    r.port_text = std::to_string(r.port);
    {
        Background t(log, r);
        ASSERT_TRUE(t.wait_announced());
        EXPECT_EQ(t.announced(), std::string("Connecting to ") + c.shown + ":" + r.port_text);
        // Gives the worker time to get from the announcement into the pending connect, so the stop
        // arrives during that wait and not before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        t.request_stop();
        auto result = t.finish();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, Outcome::Stopped);
    }
    // The fillers and the listener are closed only after the transfer has ended. Closing them
    // earlier could free the queue or refuse the connect, and the wait under test would end for
    // another reason.
    for (int s : fillers)
        plat::close_socket(s);
    plat::close_socket(listener);
    EXPECT_EQ(log.err(), "");
}

// Both spellings of the IPv6 loopback must be announced in brackets, since the port follows after
// a colon: with port 5000 either one gives "Connecting to [::1]:5000".
INSTANTIATE_TEST_SUITE_P(Runner, StopWhileConnecting,
                         testing::Values(ConnectCase{AF_INET, "127.0.0.1", "127.0.0.1"},
                                         ConnectCase{AF_INET6, "::1", "[::1]"},
                                         ConnectCase{AF_INET6, "[::1]", "[::1]"}));

// Stops a receiver in the middle of a file. What had arrived must stay on disk under the file's
// own name, and the peer must see an orderly close with no further bytes.
TEST(Runner, StopDuringAFileKeepsThePartAndSendsNothing) {
    TempDir dir;
    CapturedLog log;
    uint16_t port = free_port();
    Background t(log, server_get(port));
    TransferState peer_state;
    log.attach(peer_state);
    int peer = connect_when_listening(port);
    ASSERT_GE(peer, 0);
    // The file is announced with a size of 1 << 20, that is 1048576 bytes, but the peer sends just
    // two blocks of it. The receiver is therefore still waiting for data when the stop comes.
    send_header(peer_state, peer, HDR_FILE, false, 1000000000, 1 << 20, "part.bin");
    int64_t offset = -1;
    ASSERT_EQ(recv_header(peer_state, peer, nullptr, nullptr, &offset, nullptr), HDR_ACCEPT);
    std::string chunk(2 * BLOCK_SIZE, 'p'); // whole chunks, so all of it gets written
    send_all(peer_state, peer, chunk.data(), int64_t(chunk.size()));
    // Waits until both blocks are visible in the file. Stopping earlier would make the comparison
    // below depend on how far the writer had come.
    for (int i = 0; i < 2000 && std::filesystem::file_size(dir.path() + "/part.bin") < chunk.size();
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.request_stop();
    auto result = t.finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Outcome::Stopped);
    // Compared inside EXPECT_TRUE, so a mismatch does not print both contents.
    EXPECT_TRUE(read_file(dir.path() + "/part.bin") == chunk);
    EXPECT_EQ(log.err(), "");
    char byte;
    EXPECT_EQ(plat::receive(peer, &byte, 1, true).status, plat::Io::Closed); // and nothing was sent
    plat::close_socket(peer);
}

// The sending end must ask for entries one by one while it runs, not take a copy of the list at
// the start, and an item it cannot read must not stop the ones after it.
TEST(Runner, SendAsksForEntriesAfreshAndReportsItemErrors) {
    TempDir dir;
    CapturedLog log;
    // Created by a relative path but addressed below as dir.path() + "/src", so the test relies on
    // the temporary directory being the current one.
    std::filesystem::create_directory("src");
    write_file("src/one", "1");
    write_file("src/late", "late");
    uint16_t port = free_port();
    std::vector<std::string> list = {"one", "missing"};
    std::mutex list_mutex;
    TransferRequest r;
    log.attach(r);
    r.role = Role::Server;
    r.direction = Direction::Send;
    r.port = port;
    r.folder = dir.path() + "/src";
    // Called from the transfer's thread, hence the lock. The list and mutex are captured by
    // reference and declared before the Background, so they outlive its worker.
    r.entry = [&](std::size_t index) -> std::optional<std::string> {
        std::lock_guard<std::mutex> lock(list_mutex);
        // Asking for index 1 returns "missing" and appends "late", which then answers index 2;
        // index 3 ends the list. Each request for index 1 appends again, so the single "late"
        // expected below depends on it being asked for once.
        if (index == 1)
            list.push_back("late"); // added while the transfer runs
        if (index >= list.size())
            return std::nullopt;
        return list[index];
    };
    Background t(log, r);
    TransferState peer_state;
    log.attach(peer_state);
    int peer = connect_when_listening(port);
    ASSERT_GE(peer, 0);
    std::vector<std::string> names;
    // Plays the receiving end by hand: read a header, accept from offset 0, read exactly the
    // announced number of bytes, and repeat until the end header. "missing" must never show up
    // here.
    for (;;) {
        char name[engine::NAME_BUFFER];
        int64_t size = 0;
        int32_t type = recv_header(peer_state, peer, nullptr, nullptr, &size, name);
        if (type == HDR_END)
            break;
        ASSERT_EQ(type, HDR_FILE);
        names.push_back(name);
        send_header(peer_state, peer, HDR_ACCEPT, false, 0, 0, nullptr);
        std::string data(static_cast<std::size_t>(size), '\0');
        recv_all(peer_state, peer, data.data(), size);
    }
    plat::close_socket(peer); // the sending end waits for this
    auto result = t.finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Outcome::Normal);
    // An unreadable item sets this flag and writes an error line, but leaves the outcome Normal.
    EXPECT_TRUE(result->item_errors);
    EXPECT_EQ(names, (std::vector<std::string>{"one", "late"}));
    EXPECT_NE(log.err().find("ERROR: Cannot stat item 'missing'"), std::string::npos);
}

// A receiving peer with room for a whole 3 MB file in its buffer, so that the sending end
// can hand over everything, the end header included, while the peer has read only part.
class RoomyReceiver {
  public:
    static constexpr int64_t SIZE = 3000000;
    explicit RoomyReceiver(uint16_t port) {
        // Retries until the sending end listens, with a fresh socket each time because one whose
        // connect failed is not reused. If every try fails, sock stays -1 and the test has to
        // check it.
        for (int tries = 0; tries < 1000 && sock < 0; ++tries) {
            int s = stream_socket(false);
            // 4 << 20 is 4194304 bytes, more than the 3000000 of the file plus a header. It is set
            // before connect because TCP agrees on window scaling during the handshake, and a
            // larger buffer set later might not be fully used.
            int room = 4 << 20;
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&room), sizeof room);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                adopt_socket(s);
                sock = s;
                break;
            }
            plat::close_socket(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~RoomyReceiver() {
        if (sock >= 0)
            plat::close_socket(sock);
    }
    // Accepts the file and reads `bytes` of it; true when the rest and the end header then
    // all arrive in the buffer.
    bool read_part(int64_t bytes) {
        int64_t size = 0;
        if (recv_header(state, sock, nullptr, nullptr, &size, nullptr) != HDR_FILE || size != SIZE)
            return false;
        send_header(state, sock, HDR_ACCEPT, false, 0, 0, nullptr);
        std::string data(static_cast<std::size_t>(bytes), '\0');
        recv_all(state, sock, data.data(), bytes);
        // Looks at the queued byte count without consuming anything. With 1500000 bytes read, the
        // other 1500000 plus one header block must be waiting; with the whole file read, just the
        // header block.
        for (int i = 0; i < 2000; ++i) {
            int queued = 0;
            if (queued_bytes(sock, queued) && queued >= SIZE - bytes + HeaderBlock::SIZE)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Lingering switched on with a time of zero makes close drop the connection with a reset
    // instead of an orderly end. Setting sock to -1 afterwards keeps the destructor from closing
    // it a second time.
    void reset() {
        linger now{1, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
        plat::close_socket(sock);
        sock = -1;
    }
    // The initial -1 is also what lets the constructor's loop start, since it runs while sock is
    // negative.
    int sock = -1;
    TransferState state; // what the peer's own calls wait on and report to
};

TransferRequest server_send(uint16_t port, const std::string& folder, const std::string& item) {
    TransferRequest r;
    r.role = Role::Server;
    r.direction = Direction::Send;
    r.port = port;
    r.folder = folder;
    // Offers one item at index 0 and ends the list at index 1. The name is captured by value
    // because the callback outlives this function's arguments.
    r.entry = [item](std::size_t index) {
        return index == 0 ? std::optional<std::string>(item) : std::nullopt;
    };
    return r;
}

// The peer's buffer holds all that is left, so every send can succeed although the peer has not
// read it. The sending end may report success only from how the peer ends the connection, and each
// case varies just that.
TEST(Runner, SendSucceedsOnlyWhenThePeerReadEverything) {
    TempDir dir;
    CapturedLog log;
    write_file("big.bin", testkit::pattern(RoomyReceiver::SIZE, 13));
    struct Case {
        const char* what;
        int64_t read;    // of the file, before the peer ends
        bool reads_end;  // and then the end header
        bool resets;     // else closes
        Outcome outcome; // of the sending end
    };
    const Case cases[] = {
        {"reads half, resets", RoomyReceiver::SIZE / 2, false, true, Outcome::Fatal},
        {"reads all, resets before the end header", RoomyReceiver::SIZE, false, true,
         Outcome::Fatal},
        {"reads all and the end header, closes", RoomyReceiver::SIZE, true, false, Outcome::Normal},
    };
    for (const Case& c : cases) {
        if (c.resets && testkit::under_wine()) {
            // Wine's recv gives an orderly end for a reset that comes after our shutdown;
            // Windows itself gives WSAECONNRESET.
            std::printf("skipped under wine: %s\n", c.what);
            continue;
        }
        uint16_t port = free_port();
        Background t(log, server_send(port, dir.path(), "big.bin"));
        // Declared after the Background and so destroyed first: if an assertion leaves early, the
        // connection is closed before the worker is waited for.
        RoomyReceiver peer(port);
        ASSERT_GE(peer.sock, 0) << c.what;
        ASSERT_TRUE(peer.read_part(c.read)) << c.what;
        // In the cases that skip this the end header stays unread in the peer's buffer, so even a
        // peer that has the whole file has not seen the end of the transfer.
        if (c.reads_end) {
            EXPECT_EQ(recv_header(peer.state, peer.sock, nullptr, nullptr, nullptr, nullptr),
                      HDR_END);
        }
        // Both branches leave peer.sock at -1, so the destructor does not close a descriptor
        // number that may by then belong to another socket.
        if (c.resets)
            peer.reset();
        else
            plat::close_socket(std::exchange(peer.sock, -1));
        auto result = t.finish();
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->outcome, c.outcome) << c.what;
        if (c.outcome == Outcome::Fatal) {
            // rfind with position 0 tests for a prefix. The failure is reported as a receive error
            // because it surfaces while the sending end reads, waiting for the peer's end.
            EXPECT_EQ(result->fatal_text.rfind("Receiving data: ", 0), 0u)
                << c.what << ": " << result->fatal_text;
        }
    }
}

// By the time of the stop the peer has taken the file and the end header, so the sending end has
// nothing left to send and is waiting only for the connection to close.
TEST(Runner, StopEndsTheWaitForThePeersEnd) {
    TempDir dir;
    CapturedLog log;
    write_file("big.bin", testkit::pattern(RoomyReceiver::SIZE, 14));
    uint16_t port = free_port();
    Background t(log, server_send(port, dir.path(), "big.bin"));
    RoomyReceiver peer(port);
    ASSERT_GE(peer.sock, 0);
    ASSERT_TRUE(peer.read_part(RoomyReceiver::SIZE));
    EXPECT_EQ(recv_header(peer.state, peer.sock, nullptr, nullptr, nullptr, nullptr), HDR_END);
    // The peer keeps the connection open: only the stop ends the sending end now.
    t.request_stop();
    auto result = t.finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Outcome::Stopped);
    EXPECT_EQ(log.err(), "");
}

// Nothing is listening on the port from free_port(), so the connect is refused. The failure must
// come back as a Fatal outcome and also appear in the error log with the host named.
TEST(Runner, FatalErrorEndsTheTransfer) {
    TempDir dir;
    CapturedLog log;
    TransferRequest r;
    log.attach(r);
    r.role = Role::Client;
    r.host = "127.0.0.1";
    r.port = free_port();
    r.port_text = std::to_string(r.port);
    engine::Transfer transfer;
    log.attach(transfer.state());
    TransferResult result = run_transfer(transfer, r);
    EXPECT_EQ(result.outcome, Outcome::Fatal);
    EXPECT_NE(log.err().find("FATAL ERROR: Connecting to host '127.0.0.1': Connection refused"),
              std::string::npos);
}

} // namespace

namespace {

// Two whole transfers in one process at once, each with its own sockets and folders: each
// tree lands in its own folder, the stop and the errors of one stay its own, and the
// process's current directory is never touched.
TEST(Runner, TwoTransfersAtOnceKeepToThemselves) {
    CapturedLog log;
    testkit::TempDir root;
    for (const char* side : {"one", "two"}) {
        const std::string src = root / (std::string(side) + "-src");
        // Both trees have the same names, sizes and times: twenty files spread over d0 to d3, from
        // 3000 to 4900 bytes. Only the pattern seed differs, 0 to 19 against 99 to 118, so a file
        // that lands in the wrong folder is caught by its contents.
        for (int i = 0; i < 20; ++i)
            testkit::make_file(src + "/tree/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
                               testkit::pattern(3000 + i * 100, i + (side[0] == 't' ? 99 : 0)),
                               1500000000 + i);
        root.sub(std::string(side) + "-dst");
    }
    const std::filesystem::path before = std::filesystem::current_path();

    auto receiver = [&](const char* side, uint16_t port) {
        TransferRequest r = server_get(port);
        log.attach(r);
        r.folder = root / (std::string(side) + "-dst");
        return r;
    };
    auto sender = [&](const char* side, uint16_t port, std::vector<std::string> items) {
        TransferRequest r;
        log.attach(r);
        r.role = Role::Client;
        r.direction = Direction::Send;
        r.host = "127.0.0.1";
        r.port = port;
        r.port_text = std::to_string(port);
        r.folder = root / (std::string(side) + "-src");
        // Keeps its own copy of the items, since the callback is used on the transfer's thread
        // after this lambda has returned.
        r.entry = [items](std::size_t index) -> std::optional<std::string> {
            return index < items.size() ? std::optional<std::string>(items[index]) : std::nullopt;
        };
        return r;
    };
    const uint16_t port_one = free_port(), port_two = free_port();
    Background get_one(log, receiver("one", port_one));
    Background get_two(log, receiver("two", port_two));
    // Both receivers must be listening before either sender starts, or its connect could be
    // refused and end that transfer.
    ASSERT_TRUE(get_one.wait_listening() && get_two.wait_listening());
    Background send_one(log, sender("one", port_one, {"tree", "missing"}));
    Background send_two(log, sender("two", port_two, {"tree"}));

    auto one = send_one.finish();
    auto got_one = get_one.finish();
    ASSERT_TRUE(one && got_one);
    EXPECT_EQ(one->outcome, Outcome::Normal);
    EXPECT_TRUE(one->item_errors); // "missing"
    EXPECT_EQ(got_one->outcome, Outcome::Normal);
    // The item that could not be found is known to its sender alone; the receiver just gets the
    // twenty files that exist.
    EXPECT_FALSE(got_one->item_errors);
    EXPECT_EQ(got_one->files_moved, 20);
    EXPECT_EQ(one->files_moved, 20);
    auto two = send_two.finish();
    auto got_two = get_two.finish();
    ASSERT_TRUE(two && got_two);
    EXPECT_EQ(two->outcome, Outcome::Normal);
    EXPECT_FALSE(two->item_errors); // the other transfer's error is not counted here
    EXPECT_TRUE(testkit::compare_trees(root / "one-src/tree", root / "one-dst/tree").empty());
    EXPECT_TRUE(testkit::compare_trees(root / "two-src/tree", root / "two-dst/tree").empty());

    // A stop reaches only the transfer it was asked of.
    const uint16_t port_three = free_port(), port_four = free_port();
    Background waiting(log, server_get(port_three));
    Background other(log, receiver("one", port_four));
    ASSERT_TRUE(waiting.wait_announced() && other.wait_announced());
    waiting.request_stop();
    auto stopped = waiting.finish();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->outcome, Outcome::Stopped);
    // Plays a peer for the transfer that was not stopped. Ending normally after its neighbour's
    // stop shows that it was still listening and working.
    TransferState peer_state;
    log.attach(peer_state);
    int peer = connect_when_listening(port_four);
    ASSERT_GE(peer, 0);
    send_header(peer_state, peer, HDR_END, false, 0, 0, nullptr);
    auto still = other.finish();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->outcome, Outcome::Normal);
    plat::close_socket(peer);

    EXPECT_EQ(before, std::filesystem::current_path());
}

// What one transfer tells: its log, its error lines and its status texts.
struct Told {
    CapturedLog log;
    std::mutex mutex;
    std::vector<std::string> statuses; // guarded by mutex
    // Takes the lock because status texts are added from the transfer's thread. One text per line,
    // so a search covers them all at once.
    std::string all_statuses() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string& text : statuses)
            all += text + "\n";
        return all;
    }
};

// Four transfers at once, two pairs: each tells its own log and its own status sink, and none
// of them sees a line or a text of another.
TEST(Runner, TransfersSideBySideTellOnlyTheirOwnLogAndStatus) {
    testkit::TempDir root;
    const char* sides[] = {"one", "two"};
    for (const char* side : sides) {
        testkit::make_file(root / (std::string(side) + "-src/" + side + ".bin"),
                           testkit::pattern(200000, side[0]), 1500000000);
        root.sub(std::string(side) + "-dst");
    }
    // Declared before the Backgrounds, so the logs and sinks that their workers refer to outlive
    // them, also when an assertion leaves early.
    Told told[2][2]; // [side][receiving, sending]
    // The returned callback keeps a reference to its Told, so each transfer writes to the one slot
    // it was given.
    auto sink = [](Told& to) {
        return [&to](const std::string& text) {
            std::lock_guard<std::mutex> lock(to.mutex);
            to.statuses.push_back(text);
        };
    };
    uint16_t ports[2] = {free_port(), free_port()};
    std::vector<std::unique_ptr<Background>> getting, sending;
    for (int i = 0; i < 2; ++i) {
        TransferRequest r = server_get(ports[i]);
        r.folder = root / (std::string(sides[i]) + "-dst");
        r.status = sink(told[i][0]);
        getting.push_back(std::make_unique<Background>(told[i][0].log, r));
    }
    for (auto& get : getting)
        ASSERT_TRUE(get->wait_listening());
    for (int i = 0; i < 2; ++i) {
        // Each side gets its own name for the item that does not exist, so an error line that
        // strays into another transfer's log can be traced to its source.
        const std::string missing = std::string("missing-") + sides[i];
        TransferRequest r;
        r.role = Role::Client;
        r.direction = Direction::Send;
        r.host = "127.0.0.1";
        r.port = ports[i];
        r.port_text = std::to_string(ports[i]);
        r.folder = root / (std::string(sides[i]) + "-src");
        const std::vector<std::string> items{std::string(sides[i]) + ".bin", missing};
        r.entry = [items](std::size_t index) -> std::optional<std::string> {
            return index < items.size() ? std::optional<std::string>(items[index]) : std::nullopt;
        };
        r.status = sink(told[i][1]);
        sending.push_back(std::make_unique<Background>(told[i][1].log, r));
    }
    for (int i = 0; i < 2; ++i) {
        auto sent = sending[static_cast<std::size_t>(i)]->finish();
        auto got = getting[static_cast<std::size_t>(i)]->finish();
        ASSERT_TRUE(sent && got);
        EXPECT_EQ(sent->outcome, Outcome::Normal);
        EXPECT_EQ(got->outcome, Outcome::Normal);
        EXPECT_EQ(got->files_moved, 1);
    }

    for (int i = 0; i < 2; ++i) {
        // Names from the other side are what must not appear: for i = 0 the own file is "one.bin"
        // and the other, through index 1 - i, is "two.bin".
        const std::string own = std::string(sides[i]) + ".bin",
                          other = std::string(sides[1 - i]) + ".bin";
        const std::string other_port = std::to_string(ports[1 - i]);
        for (int end = 0; end < 2; ++end) {
            Told& t = told[i][end];
            SCOPED_TRACE(own + (end == 0 ? ", receiving" : ", sending"));
            const std::string out = t.log.out(), err = t.log.err(), statuses = t.all_statuses();
            EXPECT_NE(out.find("*** Transferring '" + own + "'"), std::string::npos) << out;
            EXPECT_NE(statuses.find(own), std::string::npos) << statuses;
            // Searches each of the three channels for the other side's file name, its nonexistent
            // item and its port, so a leak through any of them fails.
            for (const std::string& text : {out, err, statuses}) {
                EXPECT_EQ(text.find(other), std::string::npos) << text;
                EXPECT_EQ(text.find(std::string("missing-") + sides[1 - i]), std::string::npos)
                    << text;
                EXPECT_EQ(text.find(other_port), std::string::npos) << text;
            }
        }
        // The sending end's error line is in its own error stream alone.
        EXPECT_NE(told[i][1].log.err().find(std::string("missing-") + sides[i]), std::string::npos);
        EXPECT_EQ(told[i][0].log.err(), "");
        EXPECT_NE(
            told[i][1].all_statuses().find("Connecting to 127.0.0.1:" + std::to_string(ports[i])),
            std::string::npos);
    }
}

// The whole transfer's progress at both ends: the sending end counts its list and, between two
// Ferrik ends, tells the receiving end the totals; with --plain only the sending end has them.
class Overall : public ::testing::TestWithParam<bool> {};

TEST_P(Overall, BothEndsSeeTheWholeTransferAndOnlyAStreamedPeerItsTotals) {
    const bool plain = GetParam();
    CapturedLog log;
    testkit::TempDir root;
    const std::string src = root.sub("src"), dst = root.sub("dst");
    int64_t bytes = 0;
    for (int i = 0; i < 40; ++i) {
        // Sizes run in steps of 100 from an empty f0 up to 3900, except f7 with 300000. That makes
        // 377300 bytes in forty files, and the single file below brings it to 377303 in 41.
        const std::size_t size = i == 7 ? 300000 : 100 * std::size_t(i);
        testkit::make_file(src + "/tree/d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                           testkit::pattern(size, i), 1500000000 + i);
        bytes += int64_t(size);
    }
    testkit::make_file(src + "/single", "one", 1500000000);
    bytes += 3;
    // Part of one file is there already: it counts as done from the start.
    testkit::make_file(dst + "/tree/d1/f7", testkit::pattern(300000, 7).substr(0, 1000));

    struct Seen {
        std::mutex mutex;
        std::vector<OverallProgress> all;
    } sent, got;
    // Reports arrive on the transfers' threads, so they are stored under the lock. The checks
    // below read the list without it, which is sound because both transfers have finished by then.
    auto record = [](Seen& seen) {
        return [&seen](const OverallProgress& p) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.all.push_back(p);
        };
    };
    const uint16_t port = free_port();
    TransferRequest get = server_get(port);
    log.attach(get);
    get.folder = dst;
    // Set alike on both requests, so the two ends hold the same kind of conversation.
    get.plain = plain;
    get.overall = record(got);
    TransferRequest send;
    log.attach(send);
    send.role = Role::Client;
    send.direction = Direction::Send;
    send.host = "127.0.0.1";
    send.port = port;
    send.port_text = std::to_string(port);
    send.folder = src;
    send.plain = plain;
    send.overall = record(sent);
    send.entry = [](std::size_t index) -> std::optional<std::string> {
        const char* items[] = {"tree", "single"};
        return index < 2 ? std::optional<std::string>(items[index]) : std::nullopt;
    };
    Background receiver(log, get);
    ASSERT_TRUE(receiver.wait_listening());
    Background sender(log, send);
    auto sent_result = sender.finish();
    auto got_result = receiver.finish();
    ASSERT_TRUE(sent_result && got_result);
    EXPECT_EQ(sent_result->outcome, Outcome::Normal);
    EXPECT_EQ(got_result->outcome, Outcome::Normal);

    for (Seen* seen : {&sent, &got}) {
        const bool sending = seen == &sent;
        ASSERT_FALSE(seen->all.empty());
        const OverallProgress& last = seen->all.back();
        EXPECT_EQ(last.files_done, 41) << sending;
        EXPECT_EQ(last.bytes_done, bytes) << sending;
        // A sender always ends up with totals, a receiver only without plain. Where they are
        // unknown both fields must hold -1, not 0, which would read as an empty transfer.
        const bool totals = sending || !plain;
        EXPECT_EQ(last.files_total, totals ? 41 : -1) << sending;
        EXPECT_EQ(last.bytes_total, totals ? bytes : -1) << sending;
        // Progress may stand still between two reports but never go back, in files or in bytes.
        int64_t files = 0, done = 0;
        for (const OverallProgress& p : seen->all) {
            EXPECT_GE(p.files_done, files);
            EXPECT_GE(p.bytes_done, done);
            // Early reports may come without totals. Once a file total is given it must already be
            // the final 41, not a count that is still growing.
            if (p.files_total >= 0) {
                EXPECT_EQ(p.files_total, 41);
                EXPECT_LE(p.files_done, p.files_total);
            }
            files = p.files_done;
            done = p.bytes_done;
        }
        // One report at least per file that ended.
        EXPECT_GE(seen->all.size(), 41u) << sending;
    }
}

// The generator turns the flag into a readable test name: false runs as Streamed, true as Plain.
INSTANTIATE_TEST_SUITE_P(Conversations, Overall, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "Streamed"; });

} // namespace
