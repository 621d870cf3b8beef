// SPDX-License-Identifier: MIT
// Datagrams on the local network: the addresses of this machine's interfaces, UDP sockets
// that broadcast and join link-local multicast groups, and a wait on several of them. One
// implementation per system (datagram_posix.cpp, datagram_win32.cpp).
#pragma once

#include "engine/platform/address.h"
#include "engine/platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// An IPv4 or IPv6 address; an IPv6 link-local one carries the index of its interface.
struct NetAddress {
    bool v6 = false;
    uint8_t bytes[16] = {}; // network order; IPv4 in the first 4
    uint32_t scope = 0;

    bool operator==(const NetAddress& other) const;
    bool link_local() const; // fe80::/10
};
// "192.0.2.1", "2001:db8::1", "fe80::1%eth0" (the interface's name where it has one, else its
// index), as the resolver takes it back.
std::string net_address_text(const NetAddress& address);
// A literal address of either family ("fe80::1%eth0" too); false for anything else.
bool parse_net_address(const std::string& text, NetAddress& address);
// The addresses of a literal or a name ("[::1]" too), as the resolver gives them; false where
// it gives none.
bool resolve_addresses(const std::string& host, std::vector<NetAddress>& out);
// Whether a and b share the first `bits` bits.
bool same_network(const NetAddress& a, const NetAddress& b, int bits);

// One address of one interface that is up.
struct LocalAddress {
    std::string interface_name;
    uint32_t index = 0;
    NetAddress address;
    int prefix = 0;         // bits of the network
    bool broadcast = false; // IPv4: broadcast_address is the network's
    NetAddress broadcast_address;
    bool loopback = false;
    bool multicast = false;
};
// False with error() where the system cannot tell.
bool local_addresses(std::vector<LocalAddress>& out);

// A UDP socket of one family, non-blocking.
class DatagramSocket {
  public:
    DatagramSocket() = default;
    ~DatagramSocket() { close(); }
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    // Bound to every address of the family on the port (0: one the system picks). shared:
    // other sockets, of this process or others, may bind the same port, and each of them
    // hears the broadcasts and the groups that it joined.
    bool open(bool v6, uint16_t port, bool shared);
    bool allow_broadcast();
    // IPv6: the group on the interface; its datagrams go no further than one hop.
    bool join(const NetAddress& group, uint32_t index);
    // out_index: the interface that an IPv6 multicast datagram leaves by (0: the system's).
    bool send_to(const void* data, std::size_t size, const NetAddress& to, uint16_t port,
                 uint32_t out_index = 0);
    // The next datagram waiting: its size (at most `size`), NONE when none waits (or the
    // socket failed), TOO_LARGE when it was larger than `size` and was dropped.
    static constexpr int64_t NONE = -1, TOO_LARGE = -2;
    int64_t receive_from(void* data, std::size_t size, NetAddress& from, uint16_t& port);
    // The port it is bound to.
    uint16_t local_port() const;
    socket_t handle() const { return sock_; }
    bool is_open() const { return sock_ != NO_SOCKET; }
    void close();

  private:
    socket_t sock_ = NO_SOCKET;
    bool v6_ = false;
};

// Waits until one of the sockets is readable, the wake (may be nullptr) is signalled or the
// time (-1: none) has passed: the readable one's position, or NOTHING_READY, WOKEN_UP.
constexpr int NOTHING_READY = -1, WOKEN_UP = -2;
int wait_readable(const std::vector<socket_t>& sockets, const Wake* wake, int timeout_ms);

namespace sys {
// Between datagram addresses and the system's socket addresses, the same on every system.
// scope: the IPv6 interface the address is on (0: none).
Address socket_address(const NetAddress& address, uint16_t port, uint32_t scope);
NetAddress net_address_of(const sockaddr* addr);
uint16_t port_of(const sockaddr* addr);
} // namespace sys

// The machine's name as its users know it, in UTF-8.
std::string machine_name();

} // namespace plat
