// SPDX-License-Identifier: MIT
// A socket address as the log shows it, the same on every system.
#pragma once

#include <string>

struct sockaddr;

namespace plat {

// "192.0.2.1:5100", or "[2001:db8::1]:5100", where the colons of the address would otherwise
// run into the port's; an IPv4 peer of a socket for both families shows as IPv4.
std::string address_text(const sockaddr* addr, int len);

} // namespace plat
