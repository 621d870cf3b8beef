// SPDX-License-Identifier: MIT
// A socket address as the log shows it, the same on every system.
#pragma once

#include <cstdint>
#include <string>

struct sockaddr;

namespace plat {

namespace sys {
// A socket address of either family, laid out as the system lays it out.
struct Address {
    alignas(8) unsigned char bytes[128];
    int length = 0;
    bool v6 = false;
};
Address address_of(const sockaddr* addr, int len);
// What listening and connecting ask the resolver for: stream addresses of either family, the
// port a number; passive: to listen on.
void stream_hints(bool passive, int& flags, int& family, int& socktype);
// Every address of one family.
Address any_address(bool v6, uint16_t port);
} // namespace sys

// "192.0.2.1:5100", or "[2001:db8::1]:5100", where the colons of the address would otherwise
// run into the port's; an IPv4 peer of a socket for both families shows as IPv4.
std::string address_text(const sockaddr* addr, int len);

} // namespace plat
