// SPDX-License-Identifier: MIT
#include "common/net.h"

#include "common/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace testkit {

// Picks a loopback port and polls the kernel's TCP tables until a child listens on it. free_port
// lets bind choose the number, reads it back with getsockname and closes the socket, so nothing
// reserves the port afterwards. wait_listening alternates between is_listening and the child's own
// state, so a child that ends early cuts the wait short.
uint16_t free_port() {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = sock >= 0 &&
                    ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    if (sock >= 0)
        ::close(sock);
    if (!ok)
        throw std::runtime_error(std::string("no free port: ") + std::strerror(error));
    return ntohs(addr.sin_port);
}

// A socket that listens on both families is in the IPv6 table alone.
bool is_listening(int port) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line); // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // The local column is a hexadecimal address and port: in 0100007F:1F90 the part after
            // the last colon is 1F90, port 8080.
            const std::size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

bool wait_listening(int port, ChildProcess& listener, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!is_listening(port)) {
        // Checked only after a failed look, so the table is read at least once even with a zero
        // timeout.
        if (!listener.running() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace testkit
