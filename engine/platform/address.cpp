// SPDX-License-Identifier: MIT
#include "engine/platform/address.h"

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

// The port is part of the result, and "?" stands for an address that the system cannot format.
std::string address_text(const sockaddr* addr, int len) {
    // An IPv4 peer of a socket that listens on both families comes as ::ffff:a.b.c.d.
    sockaddr_in v4{};
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (addr->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        v4.sin_family = AF_INET;
        v4.sin_port = v6->sin6_port;
        std::memcpy(&v4.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
        // v4 is declared outside this block because addr points at it until getnameinfo has run.
        addr = reinterpret_cast<const sockaddr*>(&v4);
        len = sizeof v4;
    }
    char host[NI_MAXHOST], service[NI_MAXSERV];
    // Both numeric flags keep this from asking a name server, so it does not wait on the network.
    if (getnameinfo(addr, socklen_t(len), host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    if (std::strchr(host, ':'))
        return std::string("[") + host + "]:" + service;
    return std::string(host) + ":" + service;
}

namespace sys {

static_assert(sizeof(sockaddr_storage) <= sizeof(Address::bytes), "an address fits");

// len must not exceed the 128 bytes; what lies past it stays unset, so readers go by length.
Address address_of(const sockaddr* addr, int len) {
    Address address;
    std::memcpy(address.bytes, addr, std::size_t(len));
    address.length = len;
    address.v6 = addr->sa_family == AF_INET6;
    return address;
}

// AF_UNSPEC asks for both families at once.
void stream_hints(bool passive, int& flags, int& family, int& socktype) {
    flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    family = AF_UNSPEC;
    socktype = SOCK_STREAM;
}

// port comes in host order and is swapped here.
Address any_address(bool v6, uint16_t port) {
    if (v6) {
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = htons(port);
        any6.sin6_addr = in6addr_any;
        return address_of(reinterpret_cast<const sockaddr*>(&any6), sizeof any6);
    }
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_port = htons(port);
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    return address_of(reinterpret_cast<const sockaddr*>(&any4), sizeof any4);
}

} // namespace sys

} // namespace plat
