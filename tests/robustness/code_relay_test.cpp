// SPDX-License-Identifier: MIT
// A relay between two ends with a code that tampers with the sender's records: a flipped bit,
// a dropped record, two records swapped, records of an earlier session in a fresh one. Each
// ends the transfer with a FATAL ERROR, leaves every file a prefix of its source (no byte
// that was not sent), and a rerun through a fair relay completes the files.
#include "harness.h"

#include "engine/secure_channel.h"
#include "engine/wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace engine;
using namespace engine::robust;

namespace {

enum class Tamper { None, FlipBit, Drop, Reorder, Replay, DropEnd, StreamHeader };

// The exchange of codes: three headers each way, passed as they are.
constexpr std::size_t EXCHANGE = 3 * HeaderBlock::SIZE;
// Far enough in for data to have moved, early enough for files to be left incomplete.
constexpr std::size_t TAMPERED = 6;

// Loops because recv may return fewer bytes than asked. A stream that ends midway gives false just
// as one that ends before the first byte, and a request for 0 bytes succeeds at once.
bool read_exactly(int s, void* to, std::size_t n) {
    char* p = static_cast<char*>(to);
    while (n > 0) {
        ssize_t got = ::recv(s, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed end into a failed call; without it SIGPIPE would kill the
// test process when an end gives up, as the tampered runs make it do.
bool write_all(int s, const void* from, std::size_t n) {
    const char* p = static_cast<const char*>(from);
    while (n > 0) {
        ssize_t put = ::send(s, p, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// The port in the address stays 0, so the system picks a free one, and getsockname reads it back
// for the caller. On failure port is left as it was.
int listen_loopback(uint16_t& port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(s, 1) < 0)
        return -1;
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return s;
}

// Tries once, without waiting, so the receiver must be listening already; the tests call
// wait_listening before a relay is made.
int connect_loopback(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(s);
        return -1;
    }
    return s;
}

using Record = std::string; // its length field and its sealed bytes

// One session: the sender connects to the relay, the relay to the listening receiver. The
// receiver's bytes pass as they are; the sender's records pass through `tamper`.
class TamperingRelay {
  public:
    // The listener is open before the constructor returns, so port() is valid and a sender may
    // connect at once, even before the thread reaches accept. The relay keeps a pointer to the
    // earlier records without copying them, so they must outlive it.
    TamperingRelay(uint16_t receiver_port, Tamper tamper, const std::vector<Record>* earlier)
        : receiver_port_(receiver_port), tamper_(tamper), earlier_(earlier) {
        listener_ = listen_loopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    // Shutting the listener down wakes a thread still waiting in accept, so the join returns even
    // if no sender ever came. After records() the thread is already joined, hence the test.
    ~TamperingRelay() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    // Once both ends have closed: the sender's records as they came, for a later session.
    std::vector<Record> records() {
        // The join waits for the session's end and makes the list complete and free of races. It
        // also means that this may be called just once, as a second join would throw.
        thread_.join();
        return records_;
    }

  private:
    void run() {
        int from_sender = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (from_sender < 0)
            return;
        int to_receiver = connect_loopback(receiver_port_);
        // The receiver's bytes need a thread of their own, because both directions move at the
        // same time and forward blocks on the sender.
        std::thread back([&] {
            char buffer[65536];
            for (;;) {
                ssize_t n = ::recv(to_receiver, buffer, sizeof buffer, 0);
                if (n <= 0 || !write_all(from_sender, buffer, static_cast<std::size_t>(n)))
                    break;
            }
            ::shutdown(from_sender, SHUT_WR);
        });
        // Once the sender's side is done, the receiver is shown the end of the stream, but its
        // last answers still flow back until it closes too. The join has to come before the
        // closes, as the other thread uses both descriptors.
        forward(from_sender, to_receiver);
        ::shutdown(to_receiver, SHUT_WR);
        back.join();
        ::close(from_sender);
        ::close(to_receiver);
    }

    void forward(int from, int to) {
        // Header by header: each end waits for the other's step before its next.
        for (std::size_t done = 0; done < EXCHANGE; done += HeaderBlock::SIZE) {
            char header[HeaderBlock::SIZE];
            if (!read_exactly(from, header, sizeof header))
                return;
            // The confirmation's text: the tag (64 hex digits), then the stream's header.
            if (tamper_ == Tamper::StreamHeader && done == 2 * HeaderBlock::SIZE) {
                char& digit = header[16 + 64 + 2];
                digit = digit == '0' ? '1' : '0';
            }
            if (!write_all(to, header, sizeof header))
                return;
        }
        Record held;
        for (std::size_t index = 0;; ++index) {
            unsigned char length[RECORD_HEADER];
            if (!read_exactly(from, length, sizeof length))
                return;
            Record record(reinterpret_cast<char*>(length), sizeof length);
            record.resize(sizeof length + ((std::size_t(length[0]) << 8) | length[1]));
            if (!read_exactly(from, &record[sizeof length], record.size() - sizeof length))
                return;
            records_.push_back(record);
            // A record with nothing in it is the final one: the sender's end.
            if (tamper_ == Tamper::DropEnd &&
                record.size() == sizeof length + (MAX_RECORD - MAX_RECORD_PLAIN))
                return;
            if (index == TAMPERED) {
                switch (tamper_) {
                case Tamper::FlipBit:
                    record[record.size() / 2] ^= 0x10;
                    break;
                case Tamper::Drop:
                    continue;
                case Tamper::Reorder:
                    held = record;
                    continue;
                default:
                    break;
                }
            }
            if (tamper_ == Tamper::Replay && index >= TAMPERED && index < earlier_->size())
                record = (*earlier_)[index];
            if (!write_all(to, record.data(), record.size()))
                return;
            if (!held.empty() && index == TAMPERED + 1) {
                if (!write_all(to, held.data(), held.size()))
                    return;
                held.clear();
            }
        }
    }

    uint16_t receiver_port_;
    Tamper tamper_;
    const std::vector<Record>* earlier_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<Record> records_;
    std::thread thread_;
};

struct Case {
    const char* name;
    Tamper tamper;
    bool plain;
};

// GoogleTest finds this by its name and prints the case's name in place of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class TamperedRecords : public ::testing::TestWithParam<Case> {
  protected:
    // Stands first because the paths below are built from it, and members are initialised in the
    // order of their declaration.
    TempDir dir;
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";
    const std::string code = dir / "code";

    struct Result {
        int send = -1, get = -1;
        std::string logs;
    };

    // Runs one session into dst. The order matters: the receiver listens, then the relay opens its
    // port, then the sender starts with that port. What dst holds already is kept, so a second
    // call works on what the first one left.
    Result run(Tamper tamper, const std::vector<Record>* earlier, const std::string& name) {
        const uint16_t port = free_port();
        ChildOptions logs{dir.path(), name + "-get"};
        std::vector<std::string> get_args{"get",         "-p", std::to_string(port), "-f", dst,
                                          "--code-file", code};
        std::vector<std::string> send_args{"send",        "-c", "127.0.0.1", "-f",  src,
                                           "--code-file", code, "big.bin",   "tree"};
        if (GetParam().plain) {
            get_args.push_back("--plain");
            send_args.push_back("--plain");
        }
        Cli get(get_args, logs);
        EXPECT_TRUE(wait_listening(port, get.process())) << get.describe();
        TamperingRelay relay(port, tamper, earlier);
        // The relay's port is known only now; it goes in after "send", "-c" and the address, ahead
        // of "-f".
        send_args.insert(send_args.begin() + 3, {"-p", std::to_string(relay.port())});
        Cli send(send_args, ChildOptions{dir.path(), name + "-send"});
        Result r;
        r.send = send.wait();
        r.get = get.wait();
        r.logs = "\n--- sender\n" + send.describe() + "\n--- receiver\n" + get.describe();
        return r;
    }
};

TEST_P(TamperedRecords, EndTheTransferAndLeaveOnlyWhatWasSent) {
    const Case& c = GetParam();
    testkit::make_file(code, "7KQM-2XWD-9TPA\n");
    make_file(src + "/big.bin", pattern(3000000, 1), 1300000000);
    make_file(src + "/tree/a.bin", pattern(700000, 2), 1300000001);
    make_file(src + "/tree/b.txt", "b", 1300000002);
    fs::create_directories(dst);

    std::vector<Record> earlier;
    // The earlier session uses the same code and the same files, so its records differ from those
    // of the new session through the session alone. Its own folder leaves dst empty for the
    // tampered run.
    if (c.tamper == Tamper::Replay) {
        // A whole earlier session, recorded, into a folder of its own.
        const uint16_t port = free_port();
        const std::string other = dir / "earlier";
        fs::create_directories(other);
        Cli get({"get", "-p", std::to_string(port), "-f", other, "--code-file", code},
                ChildOptions{dir.path(), "earlier-get"});
        ASSERT_TRUE(wait_listening(port, get.process()));
        {
            TamperingRelay relay(port, Tamper::None, nullptr);
            std::vector<std::string> args{
                "send",        "-c", "127.0.0.1", "-p",  std::to_string(relay.port()), "-f", src,
                "--code-file", code, "big.bin",   "tree"};
            if (c.plain)
                args.push_back("--plain");
            Cli send(args, ChildOptions{dir.path(), "earlier-send"});
            ASSERT_EQ(send.wait(), 0) << send.describe();
            ASSERT_EQ(get.wait(), 0) << get.describe();
            // Both ends have exited by now, so their connections are closed and the wait inside
            // records() ends.
            earlier = relay.records();
        }
        // With 6 records or fewer the relay would have nothing to put in, and the run would go
        // through unchanged.
        ASSERT_GT(earlier.size(), TAMPERED);
    }

    Result tampered = run(c.tamper, &earlier, "tampered");
    EXPECT_EQ(tampered.get, 3) << tampered.logs;
    EXPECT_EQ(tampered.send, 3) << tampered.logs;
    // The logs of both ends are joined, so it is enough that one of them reports the bad record.
    EXPECT_NE(tampered.logs.find("FATAL ERROR: Receiving data: Bad message"), std::string::npos)
        << tampered.logs;
    EXPECT_EQ(check_resumable(src, dst), std::vector<std::string>{}) << tampered.logs;
    // If the tampered run had finished the files, the rerun below would prove nothing.
    EXPECT_NE(compare_trees(src, dst), std::vector<std::string>{}) << "nothing was left to do";

    // No file is removed before this, so it shows that what the broken transfer left can be
    // completed.
    Result fair = run(Tamper::None, nullptr, "fair");
    EXPECT_EQ(fair.send, 0) << fair.logs;
    EXPECT_EQ(fair.get, 0) << fair.logs;
    EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{}) << fair.logs;
}

// The sender's final record held back and the connection closed after all else: the
// receiving end says that the peer's end did not arrive, not that the connection was reset.
class MissingEnd : public TamperedRecords {};

TEST_P(MissingEnd, IsSaidAsSuch) {
    testkit::make_file(code, "7KQM-2XWD-9TPA\n");
    make_file(src + "/big.bin", pattern(300000, 1), 1300000000);
    make_file(src + "/tree/b.txt", "b", 1300000002);
    fs::create_directories(dst);
    Result r = run(Tamper::DropEnd, nullptr, "no-end");
    EXPECT_EQ(r.get, 3) << r.logs;
    const std::string receiver = r.logs.substr(r.logs.find("\n--- receiver\n"));
    EXPECT_NE(receiver.find("FATAL ERROR: Receiving data: The peer's end of the transfer did "
                            "not arrive\n"),
              std::string::npos)
        << r.logs;
    EXPECT_EQ(receiver.find("reset"), std::string::npos) << r.logs;
}

INSTANTIATE_TEST_SUITE_P(Conversations, MissingEnd,
                         ::testing::Values(Case{"Streamed", Tamper::DropEnd, false},
                                           Case{"Plain", Tamper::DropEnd, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A changed stream header in the sender's confirmation is a wrong confirmation: the exchange
// refuses it, and no record is ever opened with it.
TEST(StreamHeader, IsCoveredByTheConfirmation) {
    TempDir dir;
    const std::string code = dir / "code", src = dir / "src", dst = dir / "dst";
    testkit::make_file(code, "7KQM-2XWD-9TPA\n");
    make_file(src + "/a.txt", "a", 1300000000);
    fs::create_directories(dst);
    const uint16_t port = free_port();
    Cli get({"get", "-p", std::to_string(port), "-f", dst, "--code-file", code},
            ChildOptions{dir.path(), "get"});
    ASSERT_TRUE(wait_listening(port, get.process())) << get.describe();
    {
        TamperingRelay relay(port, Tamper::StreamHeader, nullptr);
        Cli send({"send", "-c", "127.0.0.1", "-p", std::to_string(relay.port()), "-f", src,
                  "--code-file", code, "a.txt"},
                 ChildOptions{dir.path(), "send"});
        EXPECT_EQ(send.wait(), 3) << send.describe();
        EXPECT_NE(send.err().find("FATAL ERROR: The peer does not know the code: the codes "
                                  "differ\n"),
                  std::string::npos)
            << send.describe();
    }
    for (int i = 0; i < 100 && get.err().find("the codes differ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(get.err().find(": the codes differ\n"), std::string::npos) << get.describe();
    EXPECT_EQ(get.err().find("Bad message"), std::string::npos) << get.describe();
    EXPECT_TRUE(get.process().running()) << get.describe();
    EXPECT_TRUE(fs::is_empty(dst));
    get.kill_hard();
}

const Case CASES[] = {
    {"FlippedBit", Tamper::FlipBit, false},     {"DroppedRecord", Tamper::Drop, false},
    {"SwappedRecords", Tamper::Reorder, false}, {"EarlierSession", Tamper::Replay, false},
    {"FlippedBitPlain", Tamper::FlipBit, true}, {"EarlierSessionPlain", Tamper::Replay, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, TamperedRecords, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
