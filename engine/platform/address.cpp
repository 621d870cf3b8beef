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

// Rewrites an IPv4-mapped address into a sockaddr_in, then has getnameinfo() print host and port
// as numbers, with no lookup that could wait on a resolver; where that fails the text is "?".
std::string address_text(const sockaddr* addr, int len) {
    // An IPv4 peer of a socket that listens on both families comes as ::ffff:a.b.c.d.
    sockaddr_in v4{};
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (addr->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        v4.sin_family = AF_INET;
        v4.sin_port = v6->sin6_port;
        std::memcpy(&v4.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
        addr = reinterpret_cast<const sockaddr*>(&v4);
        len = sizeof v4;
    }
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (getnameinfo(addr, socklen_t(len), host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    if (std::strchr(host, ':'))
        return std::string("[") + host + "]:" + service;
    return std::string(host) + ":" + service;
}

} // namespace plat
