// SPDX-License-Identifier: MIT
#include "engine/errors.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#ifndef _WIN32
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <thread>

using namespace engine;
using engine::test::CapturedLog;
using engine::test::free_port;
using engine::test::raw_connect;
using engine::test::SocketPair;
using engine::test::take_port;

namespace {

// Reads a field by hand, so the layout is checked without relying on decode_header. The casts come
// before the shifts because a byte of 0x80 or more shifted by 24 would not fit an int.
uint32_t be32_at(const HeaderBlock& b, int offset) {
    const unsigned char* p = b.bytes + offset;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The size is split at 16 bits, not 32: high is the size divided by 65536 and low the remainder,
// each in a field of four bytes. 5,000,000,000 is 0x12A05F200, so high is 0x12A05 and low 0xF200.
struct SizeCase {
    int64_t size;
    uint32_t high;
    uint32_t low;
};

class HeaderSize : public testing::TestWithParam<SizeCase> {};

TEST_P(HeaderSize, EncodesBigEndianAndReadsBack) {
    const SizeCase& c = GetParam();
    HeaderBlock block;
    encode_header(block, HDR_FILE, false, 1234, c.size, "f");
    EXPECT_EQ(be32_at(block, 0), 1u);
    EXPECT_EQ(be32_at(block, 4), 1234u);
    EXPECT_EQ(be32_at(block, 8), c.high);
    EXPECT_EQ(be32_at(block, 12), c.low);
    EXPECT_EQ(block.bytes[255], '+');
    // Starts at a value that no case holds, so a decoder that left it alone would be noticed. The
    // outputs not wanted are passed as null.
    int64_t size = -1;
    EXPECT_EQ(decode_header(block, nullptr, nullptr, &size, nullptr), HDR_FILE);
    EXPECT_EQ(size, c.size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeaderSize,
                         testing::Values(SizeCase{0, 0, 0}, SizeCase{65535, 0, 0xFFFF},
                                         SizeCase{65536, 1, 0},
                                         SizeCase{5000000000LL, 0x00012A05, 0x0000F200},
                                         SizeCase{MAX_WIRE_SIZE, 0x7FFFFFFF, 0x0000FFFF}));

// The name takes bytes 16 to 254 and the marker byte 255. A name of 239 bytes or more fills its
// field, leaves no room for a NUL in the block and must not run over the marker.
TEST(Header, NamesAreCutAt239BytesWithoutNul) {
    for (std::size_t length :
         {std::size_t(0), std::size_t(238), std::size_t(239), std::size_t(300)}) {
        std::string name(length, 'n');
        for (std::size_t i = 0; i < length; ++i)
            name[i] = static_cast<char>('a' + i % 26);
        HeaderBlock block;
        // For length 0 a null pointer is passed, which has to encode as an empty name.
        encode_header(block, HDR_DIR, false, 0, 0, length ? name.c_str() : nullptr);
        char out[NAME_BUFFER];
        // Filled with a letter, so a terminator that decode_header failed to write would show as a
        // longer name.
        std::memset(out, 'x', sizeof out);
        decode_header(block, nullptr, nullptr, nullptr, out);
        EXPECT_EQ(std::string(out), name.substr(0, 239)) << length;
        EXPECT_EQ(block.bytes[255], '+');
        if (length >= 239) {
            // Byte 254, the last of the field, holds a character of the name, so the terminator in
            // out was added by the decoder.
            EXPECT_NE(block.bytes[16 + 238], 0);
        }
    }
}

TEST(Header, FlagAndValueFollowTheMarker) {
    // The sign of the field carries the flag and its magnitude the value: -5 reads as flag 1 and
    // value 5. With a marker other than '+', both read as 0.
    struct Case {
        int32_t field;
        unsigned char marker;
        int flag;
        int32_t value;
    } cases[] = {
        {-5, '+', 1, 5},
        {77, '+', 0, 77},
        {-5, '*', 0, 0},
        {INT32_MIN, '+', 1, INT32_MIN}, // its magnitude does not fit and must not trap
    };
    for (const Case& c : cases) {
        HeaderBlock block;
        encode_header(block, HDR_FILE, false, 0, 4096, "name");
        // The field and the marker are patched in by hand, which allows INT32_MIN and a foreign
        // marker in an otherwise regular header.
        block.bytes[4] = static_cast<unsigned char>(uint32_t(c.field) >> 24);
        block.bytes[5] = static_cast<unsigned char>(uint32_t(c.field) >> 16);
        block.bytes[6] = static_cast<unsigned char>(uint32_t(c.field) >> 8);
        block.bytes[7] = static_cast<unsigned char>(uint32_t(c.field));
        block.bytes[255] = c.marker;
        int flag = -1;
        int32_t value = -1;
        int64_t size = 0;
        char name[NAME_BUFFER];
        EXPECT_EQ(decode_header(block, &flag, &value, &size, name), HDR_FILE);
        EXPECT_EQ(flag, c.flag) << c.field << c.marker;
        EXPECT_EQ(value, c.value) << c.field << c.marker;
        EXPECT_EQ(size, 4096); // size and name decode whatever the marker says
        EXPECT_STREQ(name, "name");
    }
}

TEST(Header, SetFlagWritesTheNegatedValue) {
    HeaderBlock block;
    encode_header(block, HDR_FILE, true, 5, 0, nullptr);
    EXPECT_EQ(static_cast<int32_t>(be32_at(block, 4)), -5);
}

TEST(Header, NegativeSizeHighReadsBackNegative) {
    HeaderBlock block;
    encode_header(block, HDR_ACCEPT, false, 0, 0, nullptr);
    // The high word is read as signed, so its top bit makes the whole size negative. Whoever uses
    // a decoded size has to expect values below zero.
    block.bytes[8] = 0xFF; // size_high = 0xFF000000
    int64_t size = 0;
    decode_header(block, nullptr, nullptr, &size, nullptr);
    EXPECT_LT(size, 0);
}

TEST(Wire, BlockDeliveredOneByteAtATime) {
    SocketPair pair;
    HeaderBlock block;
    encode_header(block, HDR_FILE, false, 99, 5000000000LL, "slow.bin");
    std::thread writer([&] {
        for (int i = 0; i < HeaderBlock::SIZE; ++i) {
            // ASSERT leaves just this lambda, not the test. The checks after the join would still
            // run.
            ASSERT_EQ(plat::send(pair.a, block.bytes + i, 1, true).count, 1);
            // Lets the reader run dry after every 64th byte, so it has to go on with a block that
            // is partly filled.
            if (i % 64 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int32_t value = 0;
    int64_t size = 0;
    char name[NAME_BUFFER];
    TransferState t;
    EXPECT_EQ(recv_header(t, pair.b, nullptr, &value, &size, name), HDR_FILE);
    // Joined before the checks, and before block and pair, which the thread uses, go out of scope.
    writer.join();
    EXPECT_EQ(value, 99);
    EXPECT_EQ(size, 5000000000LL);
    EXPECT_STREQ(name, "slow.bin");
}

TEST(Wire, PeerClosingMidBlockIsFatal) {
    CapturedLog log;
    SocketPair pair;
    ASSERT_EQ(plat::send(pair.a, "partial", 7, true).count, 7);
    plat::close_socket(pair.a);
    // The socket is closed already; with -1 the pair no longer holds its number, which the system
    // may hand out again.
    pair.a = -1;
    TransferState t;
    log.attach(t);
    try {
        recv_header(t, pair.b, nullptr, nullptr, nullptr, nullptr);
        FAIL() << "recv_header returned";
    } catch (const TransferAborted& aborted) {
        // The peer went away without a stop being requested, so this counts as a failure and is
        // reported as one.
        EXPECT_FALSE(aborted.stopped);
    }
    // rfind with position 0 can match at the very start alone, which makes it a test for the
    // prefix; the system's words after it are left open.
    EXPECT_EQ(log.err().rfind("\nFATAL ERROR: Receiving data: ", 0), 0u) << log.err();
}

// Where writing to a closed socket raises SIGPIPE, its default action would end the whole test
// program. The failure has to come back as an error of the send.
TEST(Wire, SendingToAVanishedPeerIsFatalWithoutSignal) {
    CapturedLog log;
    SocketPair pair;
    plat::close_socket(pair.b);
    pair.b = -1;
    char block[1024] = {};
    TransferState t;
    log.attach(t);
    // Over TCP (the pair on Windows) the first bytes may still be taken before the reset.
    EXPECT_THROW(
        for (int i = 0; i < 1000; ++i) {
            send_all(t, pair.a, block, sizeof block);
            // Gives the reset time to arrive between two sends.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        TransferAborted);
    EXPECT_NE(log.err().find("FATAL ERROR: Sending data: "), std::string::npos);
}

// Runs the action with a log of its own and returns what it wrote as an error. A stop would not
// do, since stopped has to be false. If nothing is thrown the test is marked as failed, and the
// empty text does not match the messages expected below.
std::string fatal_message_of(TransferState& t, std::function<void()> action) {
    CapturedLog log;
    log.attach(t);
    try {
        action();
    } catch (const TransferAborted& aborted) {
        EXPECT_FALSE(aborted.stopped);
        return log.err();
    }
    ADD_FAILURE() << "no fatal error";
    return {};
}

TEST(Connection, FailuresNameTheirCause) {
    // Nobody listens on this port at first, which gives the refused connection. take_port then
    // occupies it for the failure to open, so the order of the two checks matters.
    uint16_t closed = free_port();
    TransferState t;
    // Names under .invalid are reserved and do not resolve.
    EXPECT_EQ(fatal_message_of(t, [&] { connect_to_host(t, "no-such-host.invalid", 1121); })
                  .rfind("\nFATAL ERROR: Invalid IP or hostname: ", 0),
              0u);
    EXPECT_EQ(fatal_message_of(t, [&] { connect_to_host(t, "127.0.0.1", closed); }),
              "\nFATAL ERROR: Connecting to host '127.0.0.1': Connection refused\n");
    const int holder = take_port(closed);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(fatal_message_of(t, [&] { listen_and_accept(t, closed); })
                  .rfind("\nFATAL ERROR: Could not open port " + std::to_string(closed) + ": ", 0),
              0u);
    plat::close_socket(holder);
}

TEST(Connection, AcceptsOnePeerThenRefusesTheNext) {
    uint16_t port = free_port();
    int accepted = -1;
    TransferState server_end, client_end;
    std::thread server([&] { accepted = listen_and_accept(server_end, port); });
    int client = -1;
    // The server thread may not be listening yet, so the client tries again for up to about 2.5 s.
    for (int tries = 0; tries < 500 && client < 0; ++tries) {
        client = raw_connect(port);
        if (client < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // accepted is written by the thread and may be read only after the join.
    server.join();
    ASSERT_GE(client, 0);
    ASSERT_GE(accepted, 0);
    // listen_and_accept gives up its listening socket once it has a peer, so a second connection
    // to the port is refused.
    EXPECT_EQ(raw_connect(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    // The accepted end really is the client's peer.
    send_header(client_end, client, HDR_END, false, 0, 0, nullptr);
    EXPECT_EQ(recv_header(server_end, accepted, nullptr, nullptr, nullptr, nullptr), HDR_END);
    plat::close_socket(client);
    plat::close_socket(accepted);
}

#ifndef _WIN32 // addresses read back with the POSIX socket calls; interop covers Windows
// A refused peer must not cost the listening end its port: the same listener takes the next
// one, tells each apart by its address, and a stop still ends the wait.
TEST(Connection, ListenerTakesOnePeerAfterAnother) {
    uint16_t port = free_port();
    TransferState t;
    Listener listener(t, port, std::string());
    for (int round = 0; round < 2; ++round) {
        // Succeeds before accept is called: the listener already listens from its constructor on,
        // and the system completes the connection in the backlog.
        int client = raw_connect(port);
        ASSERT_GE(client, 0);
        int accepted = listener.accept(t);
        ASSERT_GE(accepted, 0);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
        // The client's own port, read from its end, shows that the text names this very connection
        // and not the one of the round before.
        EXPECT_EQ(listener.peer_text(), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
        // The round travels as the value, so each header is tied to its own connection.
        send_header(t, client, HDR_END, false, round, 0, nullptr);
        int32_t value = -1;
        EXPECT_EQ(recv_header(t, accepted, nullptr, &value, nullptr, nullptr), HDR_END);
        EXPECT_EQ(value, round);
        plat::close_socket(client);
        plat::close_socket(accepted);
    }
    std::thread stopper([&] {
        // Gives accept time to be waiting, so that the stop normally has to end a wait in
        // progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        t.request_stop();
    });
    CapturedLog quiet;
    quiet.attach(t);
    try {
        listener.accept(t);
        ADD_FAILURE() << "accepted without a peer";
    } catch (const TransferAborted& aborted) {
        EXPECT_TRUE(aborted.stopped);
    }
    stopper.join();
    // A stop is not an error: it leaves by exception and writes no message.
    EXPECT_EQ(quiet.err(), "");
}

TEST(Connection, ConnectsToADottedAddress) {
    uint16_t port = free_port();
    int accepted = -1;
    TransferState server_end, client_end;
    std::thread server([&] { accepted = listen_and_accept(server_end, port); });
    int sock = -1;
    for (int tries = 0; tries < 500 && sock < 0; ++tries) {
        // A fresh log for each try takes the fatal message that a connection made too early
        // writes.
        CapturedLog quiet;
        quiet.attach(client_end);
        try {
            sock = connect_to_host(client_end, "127.0.0.1", port);
        } catch (const TransferAborted&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    server.join();
    ASSERT_GE(sock, 0);
    plat::close_socket(sock);
    plat::close_socket(accepted);
}

// A machine can create IPv6 sockets and still lack the address, so the test is whether ::1 can be
// bound. The port stays 0, which lets the system pick a free one.
bool has_ipv6_loopback() {
    int sock = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = sock >= 0 && ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (sock >= 0)
        plat::close_socket(sock);
    return ok;
}

// The storage is large enough for either family; the family that getsockname fills in decides
// which structure to read the port from.
uint16_t local_port(int sock) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Connects (the listener's backlog takes the peer before any accept) and accepts; the peer as
// the listener tells it, or the fatal error's text.
std::string connect_through(Listener& listener, TransferState& server_end, const char* host,
                            uint16_t port) {
    // The client has a state of its own, so the log catches the messages of the connecting end and
    // not those of the listener.
    TransferState client_end;
    CapturedLog log;
    log.attach(client_end);
    int client = -1;
    try {
        client = connect_to_host(client_end, host, port);
    } catch (const TransferAborted&) {
        return log.err();
    }
    int accepted = listener.accept(server_end);
    std::string shown = listener.peer_text();
    // The peer's text has to end in the port that the client sees as its own. It changes with each
    // connection, so it is checked here and cut off the result.
    const std::string expected_port = ":" + std::to_string(local_port(client));
    EXPECT_EQ(shown.substr(shown.size() - expected_port.size()), expected_port) << shown;
    plat::close_socket(client);
    plat::close_socket(accepted);
    return shown.substr(0, shown.size() - expected_port.size());
}

// Without an address the listener takes both families on one port, and shows an IPv4 peer as
// such, not as the IPv6 form that a socket of both families hands over.
TEST(Connection, ListensOnBothFamiliesAndShowsEachPeer) {
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    uint16_t port = free_port();
    TransferState t;
    Listener listener(t, port, "");
    EXPECT_EQ(connect_through(listener, t, "::1", port), "[::1]");
    // An IPv6 address may be given with or without brackets; the peer is shown with them either
    // way.
    EXPECT_EQ(connect_through(listener, t, "[::1]", port), "[::1]");
    EXPECT_EQ(connect_through(listener, t, "127.0.0.1", port), "127.0.0.1");
}

// bind is the address as a user may write it, brackets included, reaches the same one in plain
// form, and refused the loopback of the other family.
struct BindCase {
    const char* bind;
    const char* reaches;
    const char* refused;
};

class BoundListener : public testing::TestWithParam<BindCase> {};

// Only the address given: a peer that comes over the other family finds nothing there.
TEST_P(BoundListener, TakesPeersOnItsAddressOnly) {
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    const BindCase& c = GetParam();
    uint16_t port = free_port();
    TransferState t;
    Listener listener(t, port, c.bind);
    // Comes first, and the refused attempt leaves nothing in the backlog that the accept of the
    // second check could pick up.
    EXPECT_EQ(connect_through(listener, t, c.refused, port),
              std::string("\nFATAL ERROR: Connecting to host '") + c.refused +
                  "': Connection refused\n");
    // A colon marks an IPv6 address, which is shown in brackets to keep it apart from the port.
    std::string reached = c.reaches;
    EXPECT_EQ(connect_through(listener, t, c.reaches, port),
              reached.find(':') != std::string::npos ? "[" + reached + "]" : reached);
}

INSTANTIATE_TEST_SUITE_P(Addresses, BoundListener,
                         testing::Values(BindCase{"127.0.0.1", "127.0.0.1", "::1"},
                                         BindCase{"::1", "::1", "127.0.0.1"},
                                         BindCase{"[::1]", "::1", "127.0.0.1"}));

TEST(Connection, ABindAddressThatIsNotHereIsFatal) {
    uint16_t port = free_port();
    TransferState t;
    EXPECT_EQ(fatal_message_of(t, [&] { Listener listener(t, port, "no-such-host.invalid"); })
                  .rfind("\nFATAL ERROR: Invalid IP or hostname: ", 0),
              0u);
    // A documentation address, which no machine holds.
    EXPECT_EQ(fatal_message_of(t, [&] { Listener listener(t, port, "192.0.2.1"); }),
              "\nFATAL ERROR: Could not open port " + std::to_string(port) + ": " +
                  std::strerror(EADDRNOTAVAIL) + "\n");
}

// The machine's own name for itself, where it has addresses of both families: with only
// the second one listened on, the first is refused and the next one is tried.
TEST(Connection, TriesEachAddressOfANameInTurn) {
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    addrinfo hints{};
    // Asks for one socket type; otherwise the same address could be listed once for each type, and
    // the count below would be wrong.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &found), 0);
    std::vector<std::string> addresses;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char host[NI_MAXHOST];
        // The numeric form is wanted, as the listener is bound to it and the peer's text compared
        // with it.
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
            0)
            addresses.push_back(host);
    }
    freeaddrinfo(found);
    if (addresses.size() < 2)
        GTEST_SKIP() << "localhost has only one address here (the end-to-end test gives it two "
                        "in a mount namespace of its own)";
    uint16_t port = free_port();
    TransferState t;
    // Bound to the last address found, so the connection has to get past the refusal of an earlier
    // one.
    Listener listener(t, port, addresses.back());
    const std::string& last = addresses.back();
    EXPECT_EQ(connect_through(listener, t, "localhost", port),
              last.find(':') != std::string::npos ? "[" + last + "]" : last);
}
#endif

TEST(Reporter, MessageIsCutAt127Characters) {
    CapturedLog log;
    TransferState t;
    log.attach(t);
    std::string host(300, 'h');
    // Set after the string is built, right before the call, because report_error takes the reason
    // from errno and an allocation may change it.
    errno = ECONNREFUSED;
    report_error(t, "Connecting to host '%s'", host.c_str());
    // The words before the name take 20 characters, so 107 of the 300 letters remain and the
    // closing quote is lost. The reason is added after the cut and stays whole.
    std::string expected =
        "ERROR: " + ("Connecting to host '" + host).substr(0, 127) + ": Connection refused\n";
    EXPECT_EQ(log.err(), expected);
}

TEST(Reporter, FatalIsSilentOnceAStopWasRequested) {
    CapturedLog log;
    Transfer transfer;
    log.attach(transfer.state());
    // The stop comes before the failure, as when a connection breaks because the transfer is being
    // ended. fatal_error still leaves by exception, but marks it as stopped and prints nothing.
    transfer.request_stop();
    try {
        fatal_error(transfer.state(), "Receiving data");
    } catch (const TransferAborted& aborted) {
        EXPECT_TRUE(aborted.stopped);
    }
    EXPECT_EQ(log.err(), "");
}

} // namespace
