// SPDX-License-Identifier: MIT
// The record layer in both of its ciphers, between two channels on a socket pair: what one
// end sends the other receives, with a clean end; a changed byte, a missing record or a
// record from another key ends the receiving side, and nothing of the bad record comes out;
// a stream without its final record ends it too, as an end that did not arrive.
#include "engine/secure_channel.h"
#include "support.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace engine;

namespace {

using Stream = crypto_secretstream_xchacha20poly1305_state;

enum class Cipher { SecretStream, Aes };
enum class Fault { None, FlipByte, DropRecord, OtherKey, DropFinal };

struct Row {
    const char* name;
    Cipher cipher;
    Fault fault;
};

#ifndef _WIN32
// The tampering needs a socket pair of the system's own, which Windows lacks.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Uses two socket pairs, not one, so that the sender's output can be captured whole from wire_,
// changed at known record boundaries, and only then replayed to the receiver through tap_.
class Records : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        // sodium_init returns 1 when the library is already initialised, as it is from the second
        // row on, so only a negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
        // A skip returns from SetUp before a socket is opened, which leaves all four descriptors
        // at -1.
        if (GetParam().cipher == Cipher::Aes && !aes_records_available())
            GTEST_SKIP() << "no AES instructions on this CPU";
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wire_), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tap_), 0);
    }
    // Runs after a skipped or failed SetUp too, hence the test for descriptors that were never
    // opened. The channels are locals of the test body, so they are gone before their sockets
    // close here.
    void TearDown() override {
        for (int fd : {wire_[0], wire_[1], tap_[0], tap_[1]})
            if (fd >= 0)
                ::close(fd);
    }

    // Each key is one byte value repeated 32 times, so that a call can name its keys by small
    // numbers. The two header arguments matter to SecretStream alone; the Aes branch returns
    // without touching them.
    std::unique_ptr<SecureChannel> make(int sock, unsigned char push_key, unsigned char pull_key,
                                        const unsigned char* header, unsigned char* header_out) {
        unsigned char push[32], pull[32];
        std::memset(push, push_key, sizeof push);
        std::memset(pull, pull_key, sizeof pull);
        if (GetParam().cipher == Cipher::Aes)
            return std::make_unique<SecureChannel>(sock, push, pull, nullptr);
        Stream out, in;
        // The push has to be set up first: the sender passes one array as both header and
        // header_out, and init_push fills in what init_pull then reads. The sender's pull state is
        // a mere placeholder, since it receives nothing in this test.
        crypto_secretstream_xchacha20poly1305_init_push(&out, header_out, push);
        crypto_secretstream_xchacha20poly1305_init_pull(&in, header, pull);
        return std::make_unique<SecureChannel>(sock, out, in, nullptr);
    }

    int wire_[2] = {-1, -1}; // the sender writes into [0]; the test reads [1]
    int tap_[2] = {-1, -1};  // the test writes into [0]; the receiver reads [1]
};

TEST_P(Records, PassWholeOrFailWithoutAByteOfTheBadRecord) {
    const Row& row = GetParam();
    unsigned char header[crypto_secretstream_xchacha20poly1305_HEADERBYTES] = {};
    unsigned char unused[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
    std::unique_ptr<SecureChannel> sender = make(wire_[0], 1, 2, header, header);
    std::unique_ptr<SecureChannel> receiver =
        make(tap_[1], 9, row.fault == Fault::OtherKey ? 3 : 1, header, unused);

    // Three records of data, then the final one.
    std::string sent;
    for (int i = 0; i < 3; ++i)
        sent += std::string(MAX_RECORD_PLAIN, char('a' + i));
    std::thread writer([&] {
        for (std::size_t done = 0; done < sent.size();) {
            plat::Io io = sender->send(sent.data() + done, sent.size() - done, true);
            if (io.done())
                done += static_cast<std::size_t>(io.count);
        }
        sender->shutdown_write();
    });
    std::string wire;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::recv(wire_[1], buffer, sizeof buffer, 0)) > 0;)
        wire.append(buffer, static_cast<std::size_t>(n));
    writer.join();
    const std::size_t record = RECORD_HEADER + MAX_RECORD;
    ASSERT_EQ(wire.size(), 3 * record + RECORD_HEADER + (MAX_RECORD - MAX_RECORD_PLAIN));

    if (row.fault == Fault::FlipByte)
        wire[record + 100] ^= 0x01;
    if (row.fault == Fault::DropRecord)
        wire.erase(record, record);
    if (row.fault == Fault::DropFinal)
        wire.erase(3 * record);
    ASSERT_EQ(::send(tap_[0], wire.data(), wire.size(), MSG_NOSIGNAL), ssize_t(wire.size()));
    ::shutdown(tap_[0], SHUT_WR);

    std::string got;
    plat::Io io;
    for (;;) {
        io = receiver->receive(buffer, sizeof buffer, true);
        if (io.status == plat::Io::WouldBlock)
            continue;
        if (!io.done())
            break;
        got.append(buffer, static_cast<std::size_t>(io.count));
    }
    if (row.fault == Fault::None) {
        EXPECT_EQ(io.status, plat::Io::Closed);
        EXPECT_EQ(got, sent);
        return;
    }
    EXPECT_EQ(io.status, plat::Io::Failed);
    if (row.fault == Fault::DropFinal) {
        // Everything came but the end: no record was bad, and the connection was not reset.
        EXPECT_EQ(plat::error(), PEER_END_MISSING);
        EXPECT_EQ(got, sent);
        return;
    }
    EXPECT_EQ(plat::error(), EBADMSG);
    // Up to the bad record and not a byte of it: the first record, or with another key none.
    EXPECT_EQ(got, row.fault == Fault::OtherKey ? std::string() : sent.substr(0, MAX_RECORD_PLAIN));
}

const Row ROWS[] = {
    {"SecretStream", Cipher::SecretStream, Fault::None},
    {"SecretStreamFlippedByte", Cipher::SecretStream, Fault::FlipByte},
    {"SecretStreamDroppedRecord", Cipher::SecretStream, Fault::DropRecord},
    {"SecretStreamOtherKey", Cipher::SecretStream, Fault::OtherKey},
    {"SecretStreamNoFinalRecord", Cipher::SecretStream, Fault::DropFinal},
    {"Aes", Cipher::Aes, Fault::None},
    {"AesFlippedByte", Cipher::Aes, Fault::FlipByte},
    {"AesDroppedRecord", Cipher::Aes, Fault::DropRecord},
    {"AesOtherKey", Cipher::Aes, Fault::OtherKey},
    {"AesNoFinalRecord", Cipher::Aes, Fault::DropFinal},
};

INSTANTIATE_TEST_SUITE_P(Ciphers, Records, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// A stream of many slots' worth, as the streamed conversation moves it: a message, a file
// read straight into records and written straight from them, a message, the end; both ends
// never block and wait through the channel. Whatever the threads do, it comes out whole and
// in order, also when the receiving end takes it in small reads or in reads across records,
// and when the file goes in uneven pieces, so that records of every length and parts of
// records follow each other.
struct StreamRow {
    Cipher cipher;
    bool uneven;
};

class Streams : public ::testing::TestWithParam<StreamRow> {};

void PrintTo(const StreamRow& row, std::ostream* os) {
    *os << (row.cipher == Cipher::Aes ? "Aes" : "SecretStream") << (row.uneven ? "Uneven" : "");
}

// Two channels of one cipher over a socket pair, each the other's peer.
void make_pair(Cipher cipher, const engine::test::SocketPair& sockets,
               std::unique_ptr<SecureChannel>& sender, std::unique_ptr<SecureChannel>& receiver) {
    unsigned char key_a[32], key_b[32];
    std::memset(key_a, 5, sizeof key_a);
    std::memset(key_b, 6, sizeof key_b);
    if (cipher == Cipher::Aes) {
        sender = std::make_unique<SecureChannel>(sockets.a, key_a, key_b, nullptr);
        receiver = std::make_unique<SecureChannel>(sockets.b, key_b, key_a, nullptr);
        return;
    }
    unsigned char header_a[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
    unsigned char header_b[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
    Stream push_a, pull_a, push_b, pull_b;
    crypto_secretstream_xchacha20poly1305_init_push(&push_a, header_a, key_a);
    crypto_secretstream_xchacha20poly1305_init_push(&push_b, header_b, key_b);
    crypto_secretstream_xchacha20poly1305_init_pull(&pull_a, header_a, key_a);
    crypto_secretstream_xchacha20poly1305_init_pull(&pull_b, header_b, key_b);
    sender = std::make_unique<SecureChannel>(sockets.a, push_a, pull_b, nullptr);
    receiver = std::make_unique<SecureChannel>(sockets.b, push_b, pull_a, nullptr);
}

// Receives into `got`, in reads of `piece`, until it holds `length` bytes or the channel
// ends; the last read's result.
plat::Io take_into(SecureChannel& receiver, std::string& got, std::size_t length,
                   std::size_t piece) {
    std::vector<char> buffer(piece);
    plat::Io io{plat::Io::Done, 0};
    while (got.size() < length) {
        io = receiver.receive(buffer.data(), std::min(piece, length - got.size()), false);
        if (io.done())
            got.append(buffer.data(), static_cast<std::size_t>(io.count));
        else if (io.status == plat::Io::WouldBlock)
            receiver.wait(plat::READABLE, nullptr, 1000);
        else
            break;
    }
    return io;
}

TEST_P(Streams, ManySlotsComeOutWholeAndInOrder) {
    ASSERT_GE(sodium_init(), 0);
    const Cipher cipher = GetParam().cipher;
    if (cipher == Cipher::Aes && !aes_records_available())
        GTEST_SKIP() << "no AES instructions on this CPU";
    engine::test::TempDir dir;
    engine::test::SocketPair sockets;
    std::unique_ptr<SecureChannel> sender, receiver;
    make_pair(cipher, sockets, sender, receiver);
    sender->set_blocking(false);
    receiver->set_blocking(false);

    std::string content(3 * 1024 * 1024 + 12345, '\0');
    randombytes_buf(content.data(), content.size());
    plat::Fd source(plat::open_write(plat::CURRENT_DIR, "source", true));
    plat::Fd target(plat::open_write(plat::CURRENT_DIR, "target", true));
    ASSERT_TRUE(source.fd >= 0 && target.fd >= 0);
    ASSERT_EQ(plat::write(source.fd, content.data(), content.size()), int64_t(content.size()));
    ASSERT_TRUE(plat::seek(source.fd, 0));
    // A message of several records, and of more than a slot.
    std::string message(300000, '\0');
    randombytes_buf(message.data(), message.size());

    std::thread writer([&] {
        const auto send_all = [&](const std::string& text) {
            for (std::size_t done = 0; done < text.size();) {
                plat::Io io = sender->send(text.data() + done, text.size() - done, false);
                if (io.done())
                    done += static_cast<std::size_t>(io.count);
                else
                    sender->wait(plat::WRITABLE, nullptr, 1000);
            }
        };
        send_all("hello");
        send_all(message);
        // A whole block and a few bytes, as a sender paced by blocks gives them, and more.
        const std::size_t pieces[] = {65536, 18, 1, 200000, 65518, 70000, 3};
        for (std::size_t done = 0, i = 0; done < content.size(); ++i) {
            const std::size_t left = content.size() - done;
            const std::size_t piece = GetParam().uneven ? pieces[i % std::size(pieces)] : left;
            plat::Io io = sender->send_file(source.fd, int64_t(done), std::min(piece, left));
            if (io.done() && io.count > 0)
                done += static_cast<std::size_t>(io.count);
            else if (io.status == plat::Io::WouldBlock)
                sender->wait(plat::WRITABLE, nullptr, 1000);
            else
                break;
        }
        send_all("bye");
        sender->shutdown_write();
    });

    const auto take = [&](std::size_t length, std::size_t piece) {
        std::string got;
        take_into(*receiver, got, length, piece);
        return got;
    };
    EXPECT_EQ(take(5, 2), "hello");
    EXPECT_TRUE(take(message.size(), message.size()) == message) << "the message differs";
    // The first part in small reads, the rest straight into the file.
    const std::size_t head = 100000;
    std::string got = take(head, 1000);
    for (std::size_t done = head; done < content.size();) {
        bool refused = false;
        plat::Io io = receiver->receive_file(target.fd, content.size() - done, nullptr, 0, refused);
        ASSERT_FALSE(refused);
        if (io.done())
            done += static_cast<std::size_t>(io.count);
        else if (io.status == plat::Io::WouldBlock)
            receiver->wait(plat::READABLE, nullptr, 1000);
        else
            FAIL() << "the stream ended " << content.size() - done << " bytes short";
    }
    EXPECT_EQ(take(3, 1000), "bye");
    char byte;
    plat::Io end;
    while ((end = receiver->receive(&byte, 1, false)).status == plat::Io::WouldBlock)
        receiver->wait(plat::READABLE, nullptr, 1000);
    EXPECT_EQ(end.status, plat::Io::Closed);
    writer.join();

    std::string written(content.size() - head, '\0');
    ASSERT_TRUE(plat::seek(target.fd, 0));
    for (std::size_t done = 0; done < written.size();) {
        const int64_t n = plat::read(target.fd, &written[done], written.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    got += written;
    EXPECT_TRUE(got == content) << "the bytes differ";
    sender.reset();
    receiver.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, Streams,
    ::testing::Values(StreamRow{Cipher::SecretStream, false}, StreamRow{Cipher::Aes, false},
                      StreamRow{Cipher::SecretStream, true}, StreamRow{Cipher::Aes, true}),
    [](const auto& info) {
        return std::string(info.param.cipher == Cipher::Aes ? "Aes" : "SecretStream") +
               (info.param.uneven ? "Uneven" : "");
    });

// A file's bytes are read by the sealing threads after send_file returned, through a handle
// of their own: the caller's may be closed at once. A file that ends before the bytes asked
// for is told by file_taken() (or by the next call that sends), and the records of that read
// never leave: the peer gets what came before it and then no clean end.
class ShortFiles : public ::testing::TestWithParam<Cipher> {};

TEST_P(ShortFiles, AReadPastTheEndIsToldAndNothingOfItGoes) {
    ASSERT_GE(sodium_init(), 0);
    if (GetParam() == Cipher::Aes && !aes_records_available())
        GTEST_SKIP() << "no AES instructions on this CPU";
    engine::test::TempDir dir;
    engine::test::SocketPair sockets;
    std::unique_ptr<SecureChannel> sender, receiver;
    make_pair(GetParam(), sockets, sender, receiver);
    sender->set_blocking(true);
    receiver->set_blocking(false);

    std::string content(300000, '\0');
    randombytes_buf(content.data(), content.size());
    {
        plat::Fd source(plat::open_write(plat::CURRENT_DIR, "source", true));
        ASSERT_GE(source.fd, 0);
        ASSERT_EQ(plat::write(source.fd, content.data(), content.size()), int64_t(content.size()));
    }
    const auto send_from = [&](int64_t offset, std::size_t length) {
        plat::Fd source(plat::open_read(plat::CURRENT_DIR, "source"));
        return sender->send_file(source.fd, offset, length); // closed before it is read
    };
    plat::Io first = send_from(0, 200000);
    ASSERT_TRUE(first.done());
    ASSERT_EQ(first.count, 200000);
    ASSERT_TRUE(sender->file_taken());
    // 50,000 bytes more than the file has. The sending call itself tells it where the thread
    // has read by the time it sends what came before.
    plat::Io second = send_from(200000, 150000);
    if (second.done())
        EXPECT_FALSE(sender->file_taken());
    else
        EXPECT_EQ(second.status, plat::Io::Failed);
    EXPECT_EQ(plat::error(), FILE_SHORTER);
    sender.reset();
    plat::shutdown_write(sockets.a);

    std::string got;
    const plat::Io io = take_into(*receiver, got, SIZE_MAX, 65536);
    EXPECT_EQ(io.status, plat::Io::Failed);
    EXPECT_EQ(plat::error(), PEER_END_MISSING);
    EXPECT_LE(got.size(), 200000u);
    EXPECT_TRUE(content.compare(0, got.size(), got) == 0) << "what came differs from the file";
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShortFiles, ::testing::Values(Cipher::SecretStream, Cipher::Aes),
                         [](const auto& info) {
                             return std::string(info.param == Cipher::Aes ? "Aes" : "SecretStream");
                         });

} // namespace
