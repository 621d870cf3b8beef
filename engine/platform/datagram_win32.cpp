// SPDX-License-Identifier: MIT
#include "engine/platform/datagram.h"

#include "engine/platform/address.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>
#include <mstcpip.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <memory>

#ifndef SIO_UDP_CONNRESET
// Defined here for headers that lack it; open() needs it.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace plat {

namespace {

// socket_t is a signed int and SOCKET an unsigned type that is wider on 64-bit systems. Going
// through unsigned int keeps a handle with its top bit set from being sign-extended.
SOCKET native(socket_t sock) {
    return SOCKET(static_cast<unsigned int>(sock));
}

// Asks for the size first, then converts. With length -1 the count includes the ending null: "eth"
// gives n = 4, and the string is cut back to 3. A count of 0 (failure) or 1 (just the null) gives
// an empty string.
std::string utf8(const wchar_t* text) {
    if (!text || !*text)
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(std::size_t(n - 1));
    return out;
}

} // namespace

// Windows lists adapters, each with its own chain of addresses; this flattens them to one entry
// per address.
bool local_addresses(std::vector<LocalAddress>& out) {
    out.clear();
    ULONG size = 16384;
    std::unique_ptr<unsigned char[]> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // A call that finds the buffer too small puts the size it needs in size, and the next turn
    // allocates that. The adapters can change in between, hence more than one retry, but no more
    // than four calls.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.reset(new unsigned char[size]);
        rc = GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    }
    if (rc != NO_ERROR) {
        // The call returns its code instead of leaving it behind, so error() is given a general
        // one.
        set_error(EIO);
        return false;
    }
    // The entries and all they point to lie inside buffer, which has to outlive the loop.
    for (IP_ADAPTER_ADDRESSES* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get());
         adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp)
            continue;
        const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (IP_ADAPTER_UNICAST_ADDRESS* u = adapter->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* addr = u->Address.lpSockaddr;
            if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6))
                continue;
            LocalAddress a;
            a.interface_name = utf8(adapter->FriendlyName);
            a.address = sys::net_address_of(addr);
            // An adapter has a separate index for each family.
            a.index = a.address.v6 ? adapter->Ipv6IfIndex : adapter->IfIndex;
            a.prefix = u->OnLinkPrefixLength;
            a.loopback = loopback;
            a.multicast = !loopback && !(adapter->Flags & IP_ADAPTER_NO_MULTICAST);
            if (!a.address.v6 && !loopback && a.prefix < 31) {
                // Windows has no broadcast flag: every IPv4 network but a point-to-point one
                // broadcasts to its last address.
                a.broadcast = true;
                a.broadcast_address = a.address;
                uint32_t host;
                std::memcpy(&host, a.address.bytes, 4);
                host = ntohl(host) | (a.prefix == 0 ? 0xffffffffu : (0xffffffffu >> a.prefix));
                host = htonl(host);
                std::memcpy(a.broadcast_address.bytes, &host, 4);
            }
            out.push_back(a);
        }
    }
    return true;
}

// A socket that is already open is closed first. Sharing and the IPv6-only option are set before
// bind, where they take effect.
bool DatagramSocket::open(bool v6, uint16_t port, bool shared) {
    close();
    if (!start_socket_library())
        return false;
    v6_ = v6;
    // NO_HANDLE_INHERIT keeps child processes from holding the port open after this one closes it.
    SOCKET s = WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        // Whatever the reason, a socket that cannot be made is reported as too many open handles.
        set_error(EMFILE);
        return false;
    }
    // Stored at once, so that close() below can release it if bind fails.
    sock_ = static_cast<socket_t>(s);
    u_long nonblocking = 1;
    // receive_from counts on this: with nothing waiting it returns NONE instead of blocking.
    ioctlsocket(s, FIONBIO, &nonblocking);
    // An ICMP "port unreachable" for an earlier datagram would otherwise fail the next receive.
    BOOL off = FALSE;
    // WSAIoctl wants somewhere to put a byte count when the call is not overlapped, even though
    // nothing reads it.
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    const BOOL on = TRUE;
    if (shared)
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    // Leaves IPv4 on the same port to a socket of its own.
    if (v6) {
        const DWORD only = 1;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
    }
    const sys::Address any = sys::any_address(v6, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(any.bytes), any.length) != 0) {
        close();
        // Set after close(), so nothing done there can replace it; every bind failure is reported
        // as a port in use.
        set_error(EADDRINUSE);
        return false;
    }
    return true;
}

bool DatagramSocket::allow_broadcast() {
    const BOOL on = TRUE;
    return setsockopt(native(sock_), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0;
}

// Membership belongs to one interface, so each one needs its own call.
bool DatagramSocket::join(const NetAddress& group, uint32_t index) {
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, group.bytes, 16);
    request.ipv6mr_interface = index;
    return setsockopt(native(sock_), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP,
                      reinterpret_cast<const char*>(&request), sizeof request) == 0;
}

// True only when the whole datagram was taken by the system.
bool DatagramSocket::send_to(const void* data, std::size_t size, const NetAddress& to,
                             uint16_t port, uint32_t out_index) {
    if (to.v6 && out_index != 0) {
        const DWORD index = out_index;
        setsockopt(native(sock_), IPPROTO_IPV6, IPV6_MULTICAST_IF,
                   reinterpret_cast<const char*>(&index), sizeof index);
    }
    // The caller's out_index goes before the scope in the address; with neither, the system
    // chooses the interface.
    const sys::Address where = sys::socket_address(to, port, out_index ? out_index : to.scope);
    return ::sendto(native(sock_), static_cast<const char*>(data), int(size), 0,
                    reinterpret_cast<const sockaddr*>(where.bytes), where.length) == int(size);
}

// from and port are set only when a size is returned; 0 is an empty datagram, not NONE.
int64_t DatagramSocket::receive_from(void* data, std::size_t size, NetAddress& from,
                                     uint16_t& port) {
    sockaddr_storage storage{};
    int len = sizeof storage;
    const int n = ::recvfrom(native(sock_), static_cast<char*>(data), int(size), 0,
                             reinterpret_cast<sockaddr*>(&storage), &len);
    // Winsock reports a datagram larger than the buffer as an error, after filling the buffer and
    // discarding the rest. It is told apart here so that the caller goes on reading instead of
    // taking the queue for empty.
    if (n < 0)
        return WSAGetLastError() == WSAEMSGSIZE ? TOO_LARGE : NONE;
    const sockaddr* addr = reinterpret_cast<const sockaddr*>(&storage);
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)
        return TOO_LARGE;
    from = sys::net_address_of(addr);
    port = sys::port_of(addr);
    return n;
}

// Gives the port the system picked when open() was asked for 0; 0 on failure.
uint16_t DatagramSocket::local_port() const {
    sockaddr_storage storage{};
    int len = sizeof storage;
    if (getsockname(native(sock_), reinterpret_cast<sockaddr*>(&storage), &len) != 0)
        return 0;
    return sys::port_of(reinterpret_cast<const sockaddr*>(&storage));
}

// The handle is forgotten afterwards, so the destructor does not close it a second time.
void DatagramSocket::close() {
    if (sock_ != NO_SOCKET)
        closesocket(native(sock_));
    sock_ = NO_SOCKET;
}

// With several readable, the earliest in the list is given. A failed poll looks the same to the
// caller as time running out.
int wait_readable(const std::vector<socket_t>& sockets, const Wake* wake, int timeout_ms) {
    std::vector<WSAPOLLFD> fds;
    for (socket_t s : sockets)
        fds.push_back({native(s), POLLRDNORM, 0});
    const int wake_fd = wake ? wake->fd() : NO_FD;
    // The wake's handle is polled as a socket, and goes last so that positions in fds match those
    // in sockets.
    if (wake_fd != NO_FD)
        fds.push_back({native(wake_fd), POLLRDNORM, 0});
    // WSAPoll fails at once on an empty list, which would turn a caller's waiting loop into a busy
    // one; sleeping keeps the time asked for.
    if (fds.empty()) {
        Sleep(DWORD(timeout_ms < 0 ? INFINITE : timeout_ms));
        return NOTHING_READY;
    }
    const int n = WSAPoll(fds.data(), ULONG(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
    if (n <= 0)
        return NOTHING_READY;
    // Checked ahead of the sockets, so waiting datagrams do not delay a stop.
    if (wake_fd != NO_FD && fds.back().revents)
        return WOKEN_UP;
    for (std::size_t i = 0; i < sockets.size(); ++i)
        if (fds[i].revents)
            return int(i);
    return NOTHING_READY;
}

// Asks for the DNS host name first, then falls back to the NetBIOS name, which is limited to 15
// characters. Empty when neither is to be had.
std::string machine_name() {
    wchar_t name[256];
    DWORD size = sizeof name / sizeof name[0];
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size) || size == 0) {
        // The failed call may have changed size, which has to hold the buffer's room in characters
        // again.
        size = sizeof name / sizeof name[0];
        if (!GetComputerNameW(name, &size))
            return std::string();
    }
    return utf8(name);
}

} // namespace plat
