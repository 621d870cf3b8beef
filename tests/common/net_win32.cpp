// SPDX-License-Identifier: MIT
// Ports on Windows: Winsock for the pick, the IP helper's table of TCP listeners for the look.
#include "common/net.h"

#include "common/child_process.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: iphlpapi.h needs its types.
#include <iphlpapi.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

namespace {

// Picks a loopback port through Winsock and polls the system's TCP tables until a child listens on
// it. free_port starts Winsock once per process, binds to port 0 and reads the number back before
// it closes the socket. wait_listening repeats is_listening, which runs one template over the IPv4
// and then the IPv6 table, until it succeeds, the child ends or the time passes.
void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("Error starting WinSock");
}

} // namespace

uint16_t free_port() {
    start_winsock();
    const SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    const bool ok = sock != INVALID_SOCKET &&
                    ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // Read before closesocket, which may replace the thread's last Winsock error.
    const int error = WSAGetLastError();
    if (sock != INVALID_SOCKET)
        ::closesocket(sock);
    if (!ok)
        throw std::runtime_error("no free port: Winsock error " + std::to_string(error));
    return ntohs(addr.sin_port);
}

namespace {

// The IPv4 row holds its state as a DWORD and the IPv6 row as an enum under another name; these
// overloads let listens_in treat both alike.
DWORD state_of(const MIB_TCPROW& row) {
    return row.dwState;
}
DWORD state_of(const MIB_TCP6ROW& row) {
    return DWORD(row.State);
}

// One of the system's TCP tables (GetTcpTable, GetTcp6Table), fetched whole.
template <typename Table, typename Get> bool listens_in(Get get, int port) {
    ULONG size = 0;
    std::vector<char> buffer;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // When the buffer is too small, the call puts the needed size in size and the next pass
    // allocates that much. It loops because the table can grow between two calls.
    while (rc == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size ? size : sizeof(Table));
        size = ULONG(buffer.size());
        rc = get(reinterpret_cast<Table*>(buffer.data()), &size, FALSE);
    }
    if (rc != NO_ERROR)
        return false;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        // The port sits in the low 16 bits in network byte order: 8080 is 0x1F90 and reads as
        // 0x901F here until ntohs swaps it.
        if (state_of(row) == DWORD(MIB_TCP_STATE_LISTEN) && ntohs(u_short(row.dwLocalPort)) == port)
            return true;
    }
    return false;
}

} // namespace

// A listener for both families shows in the IPv6 table only.
bool is_listening(int port) {
    return listens_in<MIB_TCPTABLE>(GetTcpTable, port) ||
           listens_in<MIB_TCP6TABLE>(GetTcp6Table, port);
}

bool wait_listening(int port, ChildProcess& listener, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!is_listening(port)) {
        if (!listener.running() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace testkit
