// SPDX-License-Identifier: MIT
// The wire format, the connection and the two error reporters.
#pragma once

#include <cstdint>

namespace engine {

using socket_t = int;
constexpr socket_t INVALID_SOCKET_VALUE = -1;

constexpr int BLOCK_SIZE = 65536;
constexpr uint16_t DEFAULT_PORT = 1121;

enum HeaderType : int32_t {
    HDR_FILE = 1,
    HDR_DIR = 2,
    HDR_UP = 3,
    HDR_END = 4,
    HDR_ACCEPT = 5,
    HDR_SKIP = 6,
};

// The 256-byte record as it travels; integers are big-endian.
struct HeaderBlock {
    static constexpr int SIZE = 256;
    static constexpr int NAME_FIELD = 239;
    static constexpr unsigned char MARKER = '+';
    unsigned char bytes[SIZE];
};
static_assert(sizeof(HeaderBlock) == 256);

// Largest byte count the size field carries (2^47 - 1).
constexpr int64_t MAX_WIRE_SIZE = (int64_t(1) << 47) - 1;
// Size of the caller's buffer for a received name: 239 bytes and a NUL.
constexpr int NAME_BUFFER = 240;

// Pure encoding and decoding, so tests and fuzzers need no socket.
void encode_header(HeaderBlock& block, int32_t type, bool flag, int32_t value, int64_t size,
                   const char* name);
int32_t decode_header(const HeaderBlock& block, int* flag, int32_t* value, int64_t* size,
                      char* name);

void send_header(socket_t sock, int32_t type, bool flag, int32_t value, int64_t size,
                 const char* name);
int32_t recv_header(socket_t sock, int* flag, int32_t* value, int64_t* size, char* name);

void send_all(socket_t sock, const void* buffer, int64_t length);
void recv_all(socket_t sock, void* buffer, int64_t length);

socket_t connect_to_host(const char* host, uint16_t port);
socket_t listen_and_accept(uint16_t port);

// "ERROR: <message>: <strerror(errno)>" on standard error; returns.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Same, with an error text of the caller's instead of errno's.
void report_error_text(const char* error_text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// "\nFATAL ERROR: <message>: <strerror(errno)>", then leaves the transfer by throwing
// TransferAborted. Silent when a stop was requested: the stop is the cause then.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_error_text(const char* error_text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Thrown by fatal_error and by a stop; caught by the transfer runner only.
struct TransferAborted {
    bool stopped; // true: the user's stop, nothing was printed
};

// Starting and ending the platform's socket library: nothing to do on POSIX, but the
// window keeps the call sites so a Windows build has its place for them.
inline bool start_socket_library() {
    return true;
}
inline void stop_socket_library() {}

// Count of "ERROR: " lines printed so far in this process.
uint64_t error_count();

} // namespace engine
