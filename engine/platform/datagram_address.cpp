// SPDX-License-Identifier: MIT
// Addresses of datagrams, the same on every system.
#include "engine/platform/datagram.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace plat {

// The scope counts for link-local addresses alone: fe80::1 on interface 2 and fe80::1 on interface
// 3 are different machines, while a global address is the same one whatever interface it was seen
// on. IPv4 compares just the 4 bytes it uses.
bool NetAddress::operator==(const NetAddress& other) const {
    return v6 == other.v6 && std::memcmp(bytes, other.bytes, v6 ? 16 : 4) == 0 &&
           (!v6 || !link_local() || scope == other.scope);
}

// Ten bits are fixed: all of the first byte and the top two of the second. So fe9a:: counts (0x9a
// & 0xc0 is 0x80), and fec0:: does not.
bool NetAddress::link_local() const {
    return v6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

namespace sys {

// The scope written is the argument, not address.scope, so a caller chooses whether the interface
// goes along; IPv4 ignores it.
Address socket_address(const NetAddress& address, uint16_t port, uint32_t scope) {
    Address out{}; // zeroed: the parts of a socket address that are not set here
    if (address.v6) {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(out.bytes);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, address.bytes, 16);
        a->sin6_port = htons(port);
        a->sin6_scope_id = scope;
        out.length = sizeof *a;
        out.v6 = true;
    } else {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(out.bytes);
        a->sin_family = AF_INET;
        std::memcpy(&a->sin_addr, address.bytes, 4);
        a->sin_port = htons(port);
        out.length = sizeof *a;
    }
    return out;
}

// Any family but AF_INET6 is read as IPv4, so callers check the family first.
NetAddress net_address_of(const sockaddr* addr) {
    NetAddress out;
    if (addr->sa_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(addr);
        out.v6 = true;
        std::memcpy(out.bytes, &a->sin6_addr, 16);
        out.scope = a->sin6_scope_id;
    } else {
        std::memcpy(out.bytes, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    }
    return out;
}

uint16_t port_of(const sockaddr* addr) {
    return ntohs(addr->sa_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
}

} // namespace sys

// A scope on any other address is left out, so that no "%interface" suffix appears where it means
// nothing. Gives "?" when the system cannot format the address.
std::string net_address_text(const NetAddress& address) {
    const sys::Address where =
        sys::socket_address(address, 0, address.link_local() ? address.scope : 0);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(where.bytes), where.length, host, sizeof host,
                    nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return host;
}

// address is left untouched when the text does not parse.
bool parse_net_address(const std::string& text, NetAddress& address) {
    if (!start_socket_library())
        return false;
    addrinfo hints{};
    // Keeps the resolver from looking up a name: "printer" fails at once instead of going to the
    // network.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    address = NetAddress();
    bool ok = true;
    if (found->ai_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
        address.v6 = true;
        std::memcpy(address.bytes, &a->sin6_addr, 16);
        address.scope = a->sin6_scope_id;
    } else if (found->ai_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        std::memcpy(address.bytes, &a->sin_addr, 4);
    } else {
        ok = false;
    }
    freeaddrinfo(found);
    return ok;
}

// out is emptied first, so a failure leaves no old entries in it. Addresses keep the resolver's
// order.
bool resolve_addresses(const std::string& host, std::vector<NetAddress>& out) {
    out.clear();
    std::string bare = host;
    // "[::1]" becomes "::1"; "[]" becomes empty and is refused below.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    if (bare.empty() || !start_socket_library())
        return false;
    addrinfo hints{};
    // With one socket type named, the resolver does not repeat each address for every type it
    // knows.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(bare.c_str(), nullptr, &hints, &found) != 0)
        return false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        NetAddress address;
        if (a->ai_family == AF_INET6) {
            const sockaddr_in6* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            address.v6 = true;
            std::memcpy(address.bytes, &in->sin6_addr, 16);
            address.scope = in->sin6_scope_id;
        } else if (a->ai_family == AF_INET) {
            std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr,
                        4);
        } else {
            continue;
        }
        out.push_back(address);
    }
    freeaddrinfo(found);
    return !out.empty();
}

// Whole bytes are compared first, then the bits left over in the next one. Different families
// never match, nor does a bit count outside the family's range; scopes are not looked at.
bool same_network(const NetAddress& a, const NetAddress& b, int bits) {
    if (a.v6 != b.v6 || bits < 0 || bits > (a.v6 ? 128 : 32))
        return false;
    const int whole = bits / 8;
    if (std::memcmp(a.bytes, b.bytes, std::size_t(whole)) != 0)
        return false;
    // Also keeps the code below from reading past the array: 128 bits make whole 16, one beyond
    // the last byte.
    if (bits % 8 == 0)
        return true;
    const uint8_t mask = uint8_t(0xff << (8 - bits % 8));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

} // namespace plat
