// SPDX-License-Identifier: MIT
// The least a Windows program does to receive over TCP, as a floor for ferrik-cli.exe under
// the same wine (bench/wine.sh builds it with mingw-w64):
//
//   wine_minimal.exe stream PORT FILE   one connection's bytes into FILE
//   wine_minimal.exe tar PORT FOLDER    a tar stream (ustar, as GNU tar writes it) unpacked
//
// Listens on 127.0.0.1:PORT for one peer; 1 MiB receives; each file made with CreateFileW,
// WriteFile and CloseHandle, nothing else asked of the system.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int CHUNK = 1 << 20;

std::wstring wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &out[0], n);
    return out;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "wine_minimal: %s failed (%lu)\n", what, GetLastError());
    std::exit(1);
}

SOCKET accept_one(int port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        die("WSAStartup");
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(u_short(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(l, 1) != 0)
        die("listen");
    SOCKET s = accept(l, nullptr, nullptr);
    if (s == INVALID_SOCKET)
        die("accept");
    closesocket(l);
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    return s;
}

int stream(SOCKET s, const char* path) {
    HANDLE f = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        die("CreateFileW");
    std::vector<char> buffer(CHUNK);
    for (int n; (n = recv(s, buffer.data(), CHUNK, 0)) > 0;) {
        DWORD put = 0;
        if (!WriteFile(f, buffer.data(), DWORD(n), &put, nullptr) || put != DWORD(n))
            die("WriteFile");
    }
    CloseHandle(f);
    return 0;
}

// Bytes of the stream as the tar reader asks for them.
class Input {
  public:
    explicit Input(SOCKET s) : s_(s), buffer_(CHUNK) {}
    // Up to `most` bytes at data(); 0 at the end.
    std::size_t next(std::size_t most) {
        if (at_ == end_) {
            const int n = recv(s_, buffer_.data(), CHUNK, 0);
            at_ = 0;
            end_ = n > 0 ? std::size_t(n) : 0;
        }
        const std::size_t n = end_ - at_ < most ? end_ - at_ : most;
        data_ = buffer_.data() + at_;
        at_ += n;
        return n;
    }
    const char* data() const { return data_; }
    bool exact(char* out, std::size_t length) {
        for (std::size_t done = 0; done < length;) {
            const std::size_t n = next(length - done);
            if (n == 0)
                return false;
            std::memcpy(out + done, data_, n);
            done += n;
        }
        return true;
    }

  private:
    SOCKET s_;
    std::vector<char> buffer_;
    std::size_t at_ = 0, end_ = 0;
    const char* data_ = nullptr;
};

int unpack(SOCKET s, const std::string& folder) {
    Input in(s);
    char header[512];
    while (in.exact(header, sizeof header) && header[0] != '\0') {
        const std::string name(header, strnlen(header, 100));
        const std::string prefix(header + 345, strnlen(header + 345, 155));
        const unsigned long long size =
            std::strtoull(std::string(header + 124, 12).c_str(), nullptr, 8);
        std::string path = folder + "\\" + (prefix.empty() ? name : prefix + "/" + name);
        for (char& c : path)
            if (c == '/')
                c = '\\';
        const char type = header[156];
        HANDLE f = INVALID_HANDLE_VALUE;
        if (type == '5') {
            CreateDirectoryW(wide(path).c_str(), nullptr);
        } else if (type == '0' || type == '\0') {
            f = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (f == INVALID_HANDLE_VALUE)
                die("CreateFileW");
        }
        // The data, padded to whole blocks; anything but a file's is skipped.
        unsigned long long left = (size + 511) / 512 * 512, data = size;
        while (left > 0) {
            const std::size_t n = in.next(std::size_t(left < CHUNK ? left : CHUNK));
            if (n == 0)
                die("recv");
            if (f != INVALID_HANDLE_VALUE && data > 0) {
                const DWORD put_now = DWORD(n < data ? n : data);
                DWORD put = 0;
                if (!WriteFile(f, in.data(), put_now, &put, nullptr))
                    die("WriteFile");
                data -= put_now;
            }
            left -= n;
        }
        if (f != INVALID_HANDLE_VALUE)
            CloseHandle(f);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: wine_minimal.exe stream|tar PORT FILE|FOLDER\n");
        return 2;
    }
    SOCKET s = accept_one(std::atoi(argv[2]));
    const int rc = std::strcmp(argv[1], "tar") == 0 ? unpack(s, argv[3]) : stream(s, argv[3]);
    closesocket(s);
    return rc;
}
