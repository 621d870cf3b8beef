// SPDX-License-Identifier: MIT
// What both conversations read and write through: today the connected socket itself; a
// channel of another kind (one that encrypts, one of a test) serves without a change above.
#pragma once

#include "engine/internal.h"

#include "engine/platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace engine {

// The error() of a channel whose connection ended before the peer's final record: no code of
// the system's, whose text ("Connection reset by peer") would say what did not happen.
constexpr int PEER_END_MISSING = 0x4645;
// The error() of a read of a file that ended before the bytes asked for were read.
constexpr int FILE_SHORTER = 0x4646;

class Channel {
  public:
    virtual ~Channel() = default;

    // Up to length bytes. With wait, blocks until some moved (a blocking call still returns
    // now and then, WouldBlock, so that a caller can look at the peer); without, WouldBlock
    // when nothing can move now. Failed leaves the reason in plat::error().
    virtual plat::Io send(const void* buffer, std::size_t length, bool wait) = 0;
    virtual plat::Io receive(void* buffer, std::size_t length, bool wait) = 0;
    // Until the channel is readable or writable as asked (plat::READABLE, plat::WRITABLE), the
    // wake is signalled or timeout_ms (-1: none) has passed.
    virtual plat::Ready wait(short events, const plat::Wake* wake, int timeout_ms) = 0;
    // No more bytes from this end; the peer reads the end of the stream.
    virtual bool shutdown_write() = 0;
    // Whether the peer has been gone long enough to give up: it has acknowledged nothing for
    // minutes while something waited for it (sending: always something).
    virtual bool peer_gone(bool sending) = 0;

    // Whether a file's bytes can move between the disk and the channel without a copy.
    virtual bool zero_copy() const { return false; }
    // Up to length bytes of the file from offset onto the channel, without waiting; the
    // file's position stays. The bytes may still be read after it returns: file_taken()
    // tells whether they were, unless a later call that sends fails with the read's error
    // first.
    virtual plat::Io send_file(plat::fd_t file, int64_t offset, std::size_t length);
    // Waits until every byte that send_file took has been read from its file; false where a
    // read failed (plat::error() tells, FILE_SHORTER where the file ended first), and then
    // nothing of that read reached the peer.
    virtual bool file_taken() { return true; }
    // Up to length bytes from the channel straight into the file, without waiting; what the
    // file refused is read and dropped (then `refused` is set and plat::error() tells why).
    virtual plat::Io receive_file(plat::fd_t file, std::size_t length, void* scratch,
                                  std::size_t scratch_size, bool& refused);

    // A conversation that never blocks on the channel (the streamed one) switches it so,
    // also for the bytes taken straight from the disk.
    virtual void set_blocking(bool) {}

    // The handle that a stop shuts down so that a blocked call returns; NO_SOCKET if none.
    virtual plat::socket_t socket() const { return plat::NO_SOCKET; }
};

// The connected socket, with sendfile and splice where the system has them.
class SocketChannel : public Channel {
  public:
    explicit SocketChannel(plat::socket_t sock) : sock_(sock) {}
    plat::Io send(const void* buffer, std::size_t length, bool wait) override;
    plat::Io receive(void* buffer, std::size_t length, bool wait) override;
    plat::Ready wait(short events, const plat::Wake* wake, int timeout_ms) override;
    bool shutdown_write() override;
    bool peer_gone(bool sending) override;
    bool zero_copy() const override { return plat::has_zero_copy(); }
    plat::Io send_file(plat::fd_t file, int64_t offset, std::size_t length) override;
    plat::Io receive_file(plat::fd_t file, std::size_t length, void* scratch,
                          std::size_t scratch_size, bool& refused) override;
    void set_blocking(bool blocking) override { plat::set_blocking(sock_, blocking); }
    plat::socket_t socket() const override { return sock_; }

  private:
    plat::socket_t sock_;
    plat::Splice splice_;
};

} // namespace engine
