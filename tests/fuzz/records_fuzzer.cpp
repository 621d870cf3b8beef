// SPDX-License-Identifier: MIT
// The record layer under a peer that tampers. The first bytes choose the cipher and the
// messages that the true sender seals (count and sizes); the rest are changes to the sealed stream
// (bytes changed, the stream cut). Beyond memory errors: what the channel hands on is always a
// prefix of what was sent, and only the untouched stream gives all of it and a clean end.
#include "engine/secure_channel.h"
#include "tests/fuzz/check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace engine;
using fuzz::check;
using fuzz::must;

const char* const fuzz::subject = "record";

namespace {

using Stream = crypto_secretstream_xchacha20poly1305_state;

// What the true sender puts on the wire for these messages, as SecureChannel seals them.
std::string seal_all(const std::vector<std::string>& messages, const unsigned char* key,
                     Stream& pull) {
    Stream push;
    unsigned char header[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
    crypto_secretstream_xchacha20poly1305_init_push(&push, header, key);
    crypto_secretstream_xchacha20poly1305_init_pull(&pull, header, key);
    std::string wire;
    for (std::size_t i = 0; i <= messages.size(); ++i) {
        const bool last = i == messages.size();
        const std::string plain = last ? std::string() : messages[i];
        std::string sealed(plain.size() + crypto_secretstream_xchacha20poly1305_ABYTES, '\0');
        crypto_secretstream_xchacha20poly1305_push(
            &push, reinterpret_cast<unsigned char*>(sealed.data()), nullptr,
            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0,
            last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : 0);
        wire += char(sealed.size() >> 8);
        wire += char(sealed.size() & 0xff);
        wire += sealed;
    }
    return wire;
}

// The same with AES-256-GCM: the record's kind, then its sealed bytes, its number the nonce.
std::string seal_all_aes(const std::vector<std::string>& messages, const unsigned char* key) {
    crypto_aead_aes256gcm_state state;
    crypto_aead_aes256gcm_beforenm(&state, key);
    std::string wire;
    for (std::size_t i = 0; i <= messages.size(); ++i) {
        const bool last = i == messages.size();
        const std::string plain = last ? std::string() : messages[i];
        unsigned char nonce[crypto_aead_aes256gcm_NPUBBYTES] = {};
        for (int b = 0; b < 8; ++b)
            nonce[sizeof nonce - 1 - b] = static_cast<unsigned char>(uint64_t(i) >> (8 * b));
        std::string sealed(1 + plain.size() + crypto_aead_aes256gcm_ABYTES, '\0');
        unsigned char* out = reinterpret_cast<unsigned char*>(sealed.data());
        out[0] = last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : 0;
        crypto_aead_aes256gcm_encrypt_afternm(out + 1, nullptr,
                                              reinterpret_cast<const unsigned char*>(plain.data()),
                                              plain.size(), out, 1, nullptr, nonce, &state);
        wire += char(sealed.size() >> 8);
        wire += char(sealed.size() & 0xff);
        wire += sealed;
    }
    return wire;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool ready = sodium_init() >= 0;
    must(ready, "sodium_init");
    if (size < 1)
        return 0;
    const bool aes = (data[0] & 0x80) && aes_records_available();
    const std::size_t count = data[0] % 4 + 1;
    std::size_t at = 1;
    std::vector<std::string> messages;
    std::string sent;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        if (at + 1 < size)
            length = ((std::size_t(data[at]) << 8) | data[at + 1]) % (MAX_RECORD_PLAIN + 1);
        at += 2;
        std::string m(length, '\0');
        for (std::size_t k = 0; k < length; ++k)
            m[k] = char('a' + (k * 7 + i) % 26);
        messages.push_back(m);
        sent += m;
    }

    unsigned char key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
    std::memset(key, 7, sizeof key);
    Stream pull, unused;
    std::memset(&unused, 0, sizeof unused);
    std::string wire = aes ? seal_all_aes(messages, key) : seal_all(messages, key, pull);
    const std::string original = wire;
    // The changes: a position and a byte to put there, or (position 0xffff) a cut.
    for (; at + 2 < size; at += 3) {
        const std::size_t pos = (std::size_t(data[at]) << 8) | data[at + 1];
        if (pos == 0xffff) {
            wire.resize(data[at + 2] * wire.size() / 256);
            continue;
        }
        if (!wire.empty())
            wire[pos % wire.size()] = char(data[at + 2]);
    }
    const bool untouched = wire == original;

    int pair[2];
    must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    std::thread writer([&] {
        for (std::size_t done = 0; done < wire.size();) {
            ssize_t n = ::send(pair[1], wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(pair[1], SHUT_WR);
    });

    std::string got;
    plat::Io last{};
    {
        std::unique_ptr<SecureChannel> made =
            aes ? std::make_unique<SecureChannel>(pair[0], key, key, nullptr)
                : std::make_unique<SecureChannel>(pair[0], unused, pull, nullptr);
        SecureChannel& channel = *made;
        std::vector<char> buffer(70000);
        for (;;) {
            last = channel.receive(buffer.data(), buffer.size(), true);
            if (last.status == plat::Io::WouldBlock)
                continue;
            if (!last.done())
                break;
            got.append(buffer.data(), static_cast<std::size_t>(last.count));
            check(got.size() <= sent.size(), "more bytes than were sent");
        }
        // Whatever it read, the channel now ends as it ended.
        plat::Io again = channel.receive(buffer.data(), buffer.size(), false);
        check(again.status == last.status, "an ended channel came back");
    }
    ::shutdown(pair[0], SHUT_RDWR);
    writer.join();
    ::close(pair[0]);
    ::close(pair[1]);

    check(sent.compare(0, got.size(), got) == 0, "a byte that was not sent");
    if (untouched) {
        check(got == sent, "the untouched stream lost bytes");
        check(last.status == plat::Io::Closed, "the untouched stream did not end cleanly");
    } else {
        check(last.status != plat::Io::Closed || got == sent, "a changed stream ended cleanly");
    }
    return 0;
}
