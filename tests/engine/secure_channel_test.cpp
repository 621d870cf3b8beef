// SPDX-License-Identifier: MIT
// The record layer in both of its ciphers, between two channels on a socket pair: what one
// end sends the other receives, with a clean end; a changed byte, a missing record or a
// record from another key ends the receiving side, and nothing of the bad record comes out.
#include "engine/secure_channel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace engine;

namespace {

using Stream = crypto_secretstream_xchacha20poly1305_state;

enum class Cipher { SecretStream, Aes };
enum class Fault { None, FlipByte, DropRecord, OtherKey };

struct Row {
    const char* name;
    Cipher cipher;
    Fault fault;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class Records : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        if (GetParam().cipher == Cipher::Aes && !aes_records_available())
            GTEST_SKIP() << "no AES instructions on this CPU";
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wire_), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tap_), 0);
    }
    void TearDown() override {
        for (int fd : {wire_[0], wire_[1], tap_[0], tap_[1]})
            if (fd >= 0)
                ::close(fd);
    }

    std::unique_ptr<SecureChannel> make(int sock, unsigned char push_key, unsigned char pull_key,
                                        const unsigned char* header, unsigned char* header_out) {
        unsigned char push[32], pull[32];
        std::memset(push, push_key, sizeof push);
        std::memset(pull, pull_key, sizeof pull);
        if (GetParam().cipher == Cipher::Aes)
            return std::make_unique<SecureChannel>(sock, push, pull, nullptr);
        Stream out, in;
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
    EXPECT_EQ(plat::error(), EBADMSG);
    // Up to the bad record and not a byte of it: the first record, or with another key none.
    EXPECT_EQ(got, row.fault == Fault::OtherKey ? std::string() : sent.substr(0, MAX_RECORD_PLAIN));
}

const Row ROWS[] = {
    {"SecretStream", Cipher::SecretStream, Fault::None},
    {"SecretStreamFlippedByte", Cipher::SecretStream, Fault::FlipByte},
    {"SecretStreamDroppedRecord", Cipher::SecretStream, Fault::DropRecord},
    {"SecretStreamOtherKey", Cipher::SecretStream, Fault::OtherKey},
    {"Aes", Cipher::Aes, Fault::None},
    {"AesFlippedByte", Cipher::Aes, Fault::FlipByte},
    {"AesDroppedRecord", Cipher::Aes, Fault::DropRecord},
    {"AesOtherKey", Cipher::Aes, Fault::OtherKey},
};

INSTANTIATE_TEST_SUITE_P(Ciphers, Records, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
