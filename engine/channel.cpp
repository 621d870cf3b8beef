// SPDX-License-Identifier: MIT
#include "engine/channel.h"

#include <cerrno>

namespace engine {

namespace {

// Data in flight that the peer leaves unacknowledged this long means that the path or the
// peer is gone. A living peer acknowledges even when it reads nothing (a zero window): it
// answers each window probe, and those come at most two minutes apart, so it is never cut
// off. A user time-out of the socket would count a closed window against it as well.
constexpr uint32_t DEAD_PEER_MS = 135000;

} // namespace

plat::Io Channel::send_file(plat::fd_t, int64_t, std::size_t) {
    plat::set_error(ENOSYS);
    return {plat::Io::Failed, 0};
}

plat::Io Channel::receive_file(plat::fd_t, std::size_t, void*, std::size_t, bool& refused) {
    refused = false;
    plat::set_error(ENOSYS);
    return {plat::Io::Failed, 0};
}

plat::Io SocketChannel::send(const void* buffer, std::size_t length, bool wait) {
    return plat::send(sock_, buffer, length, wait);
}

plat::Io SocketChannel::receive(void* buffer, std::size_t length, bool wait) {
    return plat::receive(sock_, buffer, length, wait);
}

plat::Ready SocketChannel::wait(short events, const plat::Wake* wake, int timeout_ms) {
    return plat::wait(sock_, events, wake, timeout_ms);
}

bool SocketChannel::shutdown_write() {
    return plat::shutdown_write(sock_);
}

bool SocketChannel::peer_gone(bool sending) {
    plat::PeerInfo info;
    if (!plat::peer_info(sock_, info))
        return false;
    return (sending || info.data_in_flight) && info.last_ack_ms >= DEAD_PEER_MS;
}

plat::Io SocketChannel::send_file(plat::fd_t file, int64_t offset, std::size_t length) {
    return plat::send_file(sock_, file, offset, length);
}

plat::Io SocketChannel::receive_file(plat::fd_t file, std::size_t length, void* scratch,
                                     std::size_t scratch_size, bool& refused) {
    refused = false;
    plat::Io io = splice_.take(sock_, length);
    if (io.done() && !splice_.give(file, io.count, scratch, scratch_size))
        refused = true;
    return io;
}

} // namespace engine
