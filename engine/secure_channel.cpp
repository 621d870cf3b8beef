// SPDX-License-Identifier: MIT
#include "engine/secure_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace engine {

namespace {

using Stream = crypto_secretstream_xchacha20poly1305_state;
constexpr std::size_t ABYTES = crypto_secretstream_xchacha20poly1305_ABYTES;
// An AES-GCM record: its kind (a secretstream tag), then the sealed bytes and their MAC;
// as long as a secretstream record of the same bytes.
constexpr std::size_t AES_KIND = 1;
static_assert(AES_KIND + crypto_aead_aes256gcm_ABYTES == ABYTES);

void record_nonce(uint64_t number, unsigned char nonce[crypto_aead_aes256gcm_NPUBBYTES]) {
    std::memset(nonce, 0, crypto_aead_aes256gcm_NPUBBYTES);
    for (int i = 0; i < 8; ++i)
        nonce[crypto_aead_aes256gcm_NPUBBYTES - 1 - i] =
            static_cast<unsigned char>(number >> (8 * i));
}

// Sealed bytes that may wait for the socket before a send says "not now": a few records, so
// the sealing of one overlaps the sending of the one before.
constexpr std::size_t OUT_LIMIT = 4 * (RECORD_HEADER + MAX_RECORD);
// A wait of the caller's that asked to block still returns this often, so that the caller can
// look at the peer and at a stop.
constexpr int WAIT_SLICE_MS = 1000;
// The flush before the end waits this long between looks at the peer.
constexpr int FLUSH_SLICE_MS = 5000;
// Received bytes are taken a few records at a time, so that a fast stream costs few calls.
constexpr std::size_t RAW_BUFFER = 4 * (RECORD_HEADER + MAX_RECORD);

} // namespace

SecureChannel::SecureChannel(plat::socket_t sock, const Stream& push, const Stream& pull,
                             const plat::Wake* wake)
    : sock_(sock), socket_(sock), wake_(wake), push_(push), pull_(pull), raw_(RAW_BUFFER),
      plain_(MAX_RECORD) {}

SecureChannel::SecureChannel(plat::socket_t sock, const unsigned char push_key[32],
                             const unsigned char pull_key[32], const plat::Wake* wake)
    : sock_(sock), socket_(sock), wake_(wake), aes_(true), raw_(RAW_BUFFER), plain_(MAX_RECORD) {
    crypto_aead_aes256gcm_beforenm(&aes_push_, push_key);
    crypto_aead_aes256gcm_beforenm(&aes_pull_, pull_key);
}

bool aes_records_available() {
    return crypto_aead_aes256gcm_is_available() == 1;
}

SecureChannel::~SecureChannel() {
    sodium_memzero(&aes_push_, sizeof aes_push_);
    sodium_memzero(&aes_pull_, sizeof aes_pull_);
    sodium_memzero(&push_, sizeof push_);
    sodium_memzero(&pull_, sizeof pull_);
    sodium_memzero(plain_.data(), plain_.size());
}

plat::Io SecureChannel::failed(int code) {
    plat::set_error(code);
    return {plat::Io::Failed, 0};
}

void SecureChannel::seal(const unsigned char* plain, std::size_t length, unsigned char tag) {
    if (out_done_ >= OUT_LIMIT / 2) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_done_));
        out_done_ = 0;
    }
    const std::size_t at = out_.size();
    const std::size_t sealed = length + ABYTES;
    out_.resize(at + RECORD_HEADER + sealed);
    out_[at] = static_cast<unsigned char>(sealed >> 8);
    out_[at + 1] = static_cast<unsigned char>(sealed);
    unsigned long long written = 0;
    unsigned char* const to = &out_[at + RECORD_HEADER];
    if (aes_) {
        unsigned char nonce[crypto_aead_aes256gcm_NPUBBYTES];
        record_nonce(sent_records_++, nonce);
        to[0] = tag;
        crypto_aead_aes256gcm_encrypt_afternm(to + AES_KIND, &written, plain, length, to, AES_KIND,
                                              nullptr, nonce, &aes_push_);
        return;
    }
    crypto_secretstream_xchacha20poly1305_push(&push_, to, &written, plain, length, nullptr, 0,
                                               tag);
}

bool SecureChannel::flush() {
    if (error_)
        return false;
    while (out_done_ < out_.size()) {
        plat::Io io = plat::send(sock_, &out_[out_done_], out_.size() - out_done_, false);
        if (io.status == plat::Io::WouldBlock)
            return true;
        if (!io.done()) {
            error_ = plat::error() ? plat::error() : EPIPE;
            return false;
        }
        out_done_ += static_cast<std::size_t>(io.count);
    }
    out_.clear();
    out_done_ = 0;
    return true;
}

bool SecureChannel::fill() {
    if (raw_closed_ || error_)
        return false;
    // Moved to the front only when a whole record might no longer fit behind them.
    if (raw_pos_ > 0 && raw_.size() - raw_pos_ < RECORD_HEADER + MAX_RECORD) {
        std::memmove(raw_.data(), &raw_[raw_pos_], raw_len_ - raw_pos_);
        raw_len_ -= raw_pos_;
        raw_pos_ = 0;
    }
    plat::Io io = plat::receive(sock_, &raw_[raw_len_], raw_.size() - raw_len_, false);
    if (io.status == plat::Io::WouldBlock)
        return false;
    if (io.status == plat::Io::Closed) {
        raw_closed_ = true;
        return true;
    }
    if (!io.done()) {
        error_ = plat::error() ? plat::error() : ECONNRESET;
        return true;
    }
    raw_len_ += static_cast<std::size_t>(io.count);
    return true;
}

bool SecureChannel::head_complete() const {
    const std::size_t have = raw_len_ - raw_pos_;
    if (have < RECORD_HEADER)
        return false;
    const std::size_t sealed = (std::size_t(raw_[raw_pos_]) << 8) | raw_[raw_pos_ + 1];
    // A length too short for its tag is no record; opening it says so.
    return sealed < ABYTES || have >= RECORD_HEADER + sealed;
}

bool SecureChannel::open_record(unsigned char* into, std::size_t room, std::size_t& opened) {
    opened = 0;
    if (!head_complete())
        return false;
    const std::size_t sealed = (std::size_t(raw_[raw_pos_]) << 8) | raw_[raw_pos_ + 1];
    unsigned long long length = 0;
    unsigned char tag = 0;
    // Straight into the caller's buffer where the whole record fits: one copy less.
    const bool direct = into != nullptr && sealed >= ABYTES && sealed - ABYTES <= room;
    unsigned char* const to = direct ? into : plain_.data();
    // A record that fails is never handed on, not even in part: whatever was opened of it
    // is counted nowhere, and the channel fails from here on.
    const unsigned char* const from = &raw_[raw_pos_ + RECORD_HEADER];
    bool ok = sealed >= ABYTES;
    if (ok && aes_) {
        unsigned char nonce[crypto_aead_aes256gcm_NPUBBYTES];
        record_nonce(received_records_++, nonce);
        tag = from[0];
        ok = crypto_aead_aes256gcm_decrypt_afternm(to, &length, nullptr, from + AES_KIND,
                                                   sealed - AES_KIND, from, AES_KIND, nonce,
                                                   &aes_pull_) == 0;
    } else if (ok) {
        ok = crypto_secretstream_xchacha20poly1305_pull(&pull_, to, &length, &tag, from, sealed,
                                                        nullptr, 0) == 0;
    }
    if (!ok) {
        error_ = EBADMSG;
        return true;
    }
    raw_pos_ += RECORD_HEADER + sealed;
    if (raw_pos_ == raw_len_)
        raw_pos_ = raw_len_ = 0;
    plain_pos_ = 0;
    plain_len_ = 0;
    if (direct)
        opened = static_cast<std::size_t>(length);
    else
        plain_len_ = static_cast<std::size_t>(length);
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL)
        final_seen_ = true;
    return true;
}

bool SecureChannel::ready_to_read() const {
    return plain_pos_ < plain_len_ || error_ || final_seen_ || raw_closed_ || head_complete();
}

plat::Io SecureChannel::send(const void* buffer, std::size_t length, bool wait) {
    if (write_shut_)
        return failed(EPIPE);
    for (;;) {
        if (!flush())
            return failed(error_);
        if (out_.size() - out_done_ < OUT_LIMIT)
            break;
        if (!wait || plat::wait(sock_, plat::WRITABLE, wake_, WAIT_SLICE_MS) != plat::Ready::Yes)
            return {plat::Io::WouldBlock, 0};
    }
    const std::size_t n = std::min(length, MAX_RECORD_PLAIN);
    seal(static_cast<const unsigned char*>(buffer), n, 0);
    if (!flush())
        return failed(error_);
    return {plat::Io::Done, static_cast<int64_t>(n)};
}

plat::Io SecureChannel::receive(void* buffer, std::size_t length, bool wait) {
    for (;;) {
        if (plain_pos_ < plain_len_) {
            const std::size_t n = std::min(length, plain_len_ - plain_pos_);
            std::memcpy(buffer, &plain_[plain_pos_], n);
            plain_pos_ += n;
            return {plat::Io::Done, static_cast<int64_t>(n)};
        }
        if (error_)
            return failed(error_);
        if (final_seen_)
            return {plat::Io::Closed, 0};
        // What this end owes the peer goes out first: the peer may wait for it to answer.
        if (!flush())
            return failed(error_);
        std::size_t opened = 0;
        if (open_record(static_cast<unsigned char*>(buffer), length, opened)) {
            if (opened > 0)
                return {plat::Io::Done, static_cast<int64_t>(opened)};
            continue;
        }
        if (raw_closed_) {
            // The stream ended without its final record: cut, never a clean end.
            error_ = ECONNRESET;
            continue;
        }
        if (fill())
            continue;
        if (!wait)
            return {plat::Io::WouldBlock, 0};
        const short events = short(plat::READABLE | (out_done_ < out_.size() ? plat::WRITABLE : 0));
        if (plat::wait(sock_, events, wake_, WAIT_SLICE_MS) != plat::Ready::Yes)
            return {plat::Io::WouldBlock, 0};
    }
}

plat::Ready SecureChannel::wait(short events, const plat::Wake* wake, int timeout_ms) {
    const int64_t until = plat::monotonic_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        flush();
        if ((events & plat::READABLE) && ready_to_read())
            return plat::Ready::Yes;
        if ((events & plat::WRITABLE) && (error_ || out_.size() - out_done_ < OUT_LIMIT))
            return plat::Ready::Yes;
        short want = short(events & plat::READABLE);
        if (out_done_ < out_.size())
            want = short(want | plat::WRITABLE);
        int left = -1;
        if (timeout_ms >= 0) {
            left = static_cast<int>((until - plat::monotonic_ns()) / 1000000);
            if (left < 0)
                return plat::Ready::Timeout;
        }
        const plat::Ready ready = plat::wait(sock_, want, wake, left);
        if (ready != plat::Ready::Yes)
            return ready;
        if (events & plat::READABLE)
            fill();
    }
}

bool SecureChannel::shutdown_write() {
    if (write_shut_)
        return true;
    seal(nullptr, 0, crypto_secretstream_xchacha20poly1305_TAG_FINAL);
    write_shut_ = true;
    for (;;) {
        if (!flush()) {
            plat::set_error(error_);
            return false;
        }
        if (out_.empty())
            break;
        const plat::Ready ready = plat::wait(sock_, plat::WRITABLE, wake_, FLUSH_SLICE_MS);
        if (ready == plat::Ready::Woken)
            return false;
        if (ready == plat::Ready::Timeout && socket_.peer_gone(true)) {
            error_ = ETIMEDOUT;
            plat::set_error(error_);
            return false;
        }
    }
    return plat::shutdown_write(sock_);
}

} // namespace engine
