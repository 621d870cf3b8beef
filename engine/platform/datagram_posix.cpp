// SPDX-License-Identifier: MIT
#include "engine/platform/datagram.h"

#include "engine/platform/address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace plat {

namespace {

int prefix_of(const sockaddr* mask, bool v6) {
    if (!mask)
        return v6 ? 128 : 32;
    const uint8_t* bytes = v6 ? reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr
                              : reinterpret_cast<const uint8_t*>(
                                    &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    int bits = 0;
    for (int i = 0; i < (v6 ? 16 : 4); ++i)
        for (int b = 7; b >= 0 && (bytes[i] >> b & 1); --b)
            ++bits;
    return bits;
}

} // namespace

// One entry per address, so an interface with several appears several times.
bool local_addresses(std::vector<LocalAddress>& out) {
    out.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null pointer here.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
            continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        LocalAddress a;
        a.interface_name = i->ifa_name;
        a.index = ::if_nametoindex(i->ifa_name);
        a.address = sys::net_address_of(i->ifa_addr);
        a.prefix = prefix_of(i->ifa_netmask, family == AF_INET6);
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        // Networks of 31 and 32 bits have no address to spare for broadcasts.
        if (family == AF_INET && (i->ifa_flags & IFF_BROADCAST) && a.prefix < 31) {
            // An address added without its broadcast one has 0.0.0.0 there: the network's
            // last address is the one its hosts hear.
            a.broadcast = true;
            uint32_t host;
            std::memcpy(&host, a.address.bytes, 4);
            host = htonl(ntohl(host) | (a.prefix == 0 ? 0xffffffffu : 0xffffffffu >> a.prefix));
            a.broadcast_address = a.address;
            std::memcpy(a.broadcast_address.bytes, &host, 4);
        }
        out.push_back(a);
    }
    ::freeifaddrs(list);
    return true;
}

// Closes a socket that is already open first, so an object can be opened again. The options have
// to be set before bind, which is where they take effect.
bool DatagramSocket::open(bool v6, uint16_t port, bool shared) {
    close();
    v6_ = v6;
    sock_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock_ < 0) {
        sock_ = NO_SOCKET;
        return false;
    }
    const int on = 1;
    if (shared)
        ::setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this the IPv6 socket could claim the port for IPv4 as well, and an IPv4 socket could
    // then fail to bind the same port.
    if (v6)
        ::setsockopt(sock_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const sys::Address any = sys::any_address(v6, port);
    if (::bind(sock_, reinterpret_cast<const sockaddr*>(any.bytes), any.length) != 0) {
        // close() may overwrite errno, and the caller wants the reason bind failed.
        const int code = errno;
        close();
        errno = code;
        return false;
    }
    return true;
}

bool DatagramSocket::allow_broadcast() {
    const int on = 1;
    return ::setsockopt(sock_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

// index picks the interface, so a group is joined once for each interface it should be heard on.
bool DatagramSocket::join(const NetAddress& group, uint32_t index) {
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, group.bytes, 16);
    request.ipv6mr_interface = index;
    return ::setsockopt(sock_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0;
}

// True only when the system took the whole datagram; it says nothing of its arrival.
bool DatagramSocket::send_to(const void* data, std::size_t size, const NetAddress& to,
                             uint16_t port, uint32_t out_index) {
    if (to.v6 && out_index != 0) {
        const unsigned index = out_index;
        ::setsockopt(sock_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    }
    // An out_index given by the caller wins over the scope that the address carries.
    const sys::Address where = sys::socket_address(to, port, out_index ? out_index : to.scope);
    return ::sendto(sock_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(where.bytes),
                    socklen_t(where.length)) == ssize_t(size);
}

// recvmsg serves here because its flags tell when a datagram was cut to fit. An empty datagram
// gives 0, which is a datagram and not NONE. from and port are set only when a size is returned.
int64_t DatagramSocket::receive_from(void* data, std::size_t size, NetAddress& from,
                                     uint16_t& port) {
    sockaddr_storage storage{};
    iovec part{data, size};
    msghdr message{};
    message.msg_name = &storage;
    message.msg_namelen = sizeof storage;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t n;
    do
        n = ::recvmsg(sock_, &message, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return NONE;
    if (message.msg_flags & MSG_TRUNC)
        return TOO_LARGE;
    const sockaddr* addr = reinterpret_cast<const sockaddr*>(&storage);
    // Dropped like one that is too large, so the caller can go on to the next.
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)
        return TOO_LARGE;
    from = sys::net_address_of(addr);
    port = sys::port_of(addr);
    return n;
}

// After open() with port 0 this tells which one the system picked; 0 on failure.
uint16_t DatagramSocket::local_port() const {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&storage), &len) != 0)
        return 0;
    return sys::port_of(reinterpret_cast<const sockaddr*>(&storage));
}

// Harmless to call twice, since the handle is forgotten after the first.
void DatagramSocket::close() {
    if (sock_ != NO_SOCKET)
        ::close(sock_);
    sock_ = NO_SOCKET;
}

// When several sockets are readable, the earliest in the list is given.
int wait_readable(const std::vector<socket_t>& sockets, const Wake* wake, int timeout_ms) {
    std::vector<pollfd> fds;
    for (socket_t s : sockets)
        fds.push_back({s, POLLIN, 0});
    // The wake goes last, so positions in fds match those in sockets.
    const int wake_fd = wake ? wake->fd() : NO_FD;
    if (wake_fd >= 0)
        fds.push_back({wake_fd, POLLIN, 0});
    const int64_t until = monotonic_ns() + int64_t(timeout_ms) * 1000000;
    for (int left = timeout_ms;;) {
        const int n = ::poll(fds.data(), nfds_t(fds.size()), left);
        if (n > 0) {
            // Looked at before the sockets, so steady traffic cannot hold back a stop.
            if (wake_fd >= 0 && fds.back().revents)
                return WOKEN_UP;
            for (std::size_t i = 0; i < sockets.size(); ++i)
                if (fds[i].revents)
                    return int(i);
        }
        if (n == 0)
            return NOTHING_READY;
        if (n < 0 && errno != EINTR)
            return NOTHING_READY;
        if (timeout_ms >= 0) {
            // Reached after a signal interrupted poll: it waits on for the rest of the time, not
            // the full time again. A negative rest must not reach poll, which would take it as no
            // limit.
            left = int((until - monotonic_ns()) / 1000000);
            if (left < 0)
                return NOTHING_READY;
        }
    }
}

std::string machine_name() {
    // Zeroed and one byte longer than what gethostname may fill, so the name ends in a null even
    // if it was cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

} // namespace plat
