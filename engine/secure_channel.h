// SPDX-License-Identifier: MIT
// The channel of two ends that share a code: every byte in authenticated, encrypted records
// over the connected socket, one key per direction, and a final record for the end.
#pragma once

#include "engine/internal.h"

#include "engine/channel.h"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

// On the wire a record is its length (two bytes, big-endian) and the sealed bytes.
constexpr std::size_t RECORD_HEADER = 2;
constexpr std::size_t MAX_RECORD = 65535;
constexpr std::size_t MAX_RECORD_PLAIN = MAX_RECORD - crypto_secretstream_xchacha20poly1305_ABYTES;

class SecureChannel : public Channel {
  public:
    // Both states are ready: the sending one pushed its header to the peer, the receiving one
    // pulled the peer's. The wake ends the channel's own waits (its flush before the end).
    SecureChannel(plat::socket_t sock, const crypto_secretstream_xchacha20poly1305_state& push,
                  const crypto_secretstream_xchacha20poly1305_state& pull, const plat::Wake* wake);
    ~SecureChannel() override;

    plat::Io send(const void* buffer, std::size_t length, bool wait) override;
    plat::Io receive(void* buffer, std::size_t length, bool wait) override;
    plat::Ready wait(short events, const plat::Wake* wake, int timeout_ms) override;
    // Sends what is still buffered and the final record, then ends the stream.
    bool shutdown_write() override;
    bool peer_gone(bool sending) override { return socket_.peer_gone(sending); }
    plat::socket_t socket() const override { return sock_; }

  private:
    // What the socket takes of the sealed bytes now; false on a failure (kept in error_).
    bool flush();
    // What the socket has now into the raw buffer; false when nothing came.
    bool fill();
    // Opens the record at the head of the raw buffer if it is whole (true), or takes the
    // failure that it is no record of the peer's (true, error_ set).
    // Into `into` where the plain bytes fit in `room` (then `opened` is their count), else
    // into the channel's own buffer.
    bool open_record(unsigned char* into, std::size_t room, std::size_t& opened);
    bool head_complete() const;
    bool ready_to_read() const;
    void seal(const unsigned char* plain, std::size_t length, unsigned char tag);
    plat::Io failed(int code);

    plat::socket_t sock_;
    SocketChannel socket_;
    const plat::Wake* wake_;
    crypto_secretstream_xchacha20poly1305_state push_;
    crypto_secretstream_xchacha20poly1305_state pull_;

    std::vector<unsigned char> out_; // sealed, not yet taken by the socket
    std::size_t out_done_ = 0;
    std::vector<unsigned char> raw_; // received, not yet opened
    std::size_t raw_pos_ = 0, raw_len_ = 0;
    std::vector<unsigned char> plain_; // opened, not yet read
    std::size_t plain_pos_ = 0, plain_len_ = 0;
    bool final_seen_ = false; // the peer's final record: a clean end
    bool raw_closed_ = false; // the socket's end of stream
    int error_ = 0;           // a failure that ends the channel, as <cerrno> names it
    bool write_shut_ = false;
};

} // namespace engine
