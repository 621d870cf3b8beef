// SPDX-License-Identifier: MIT
// The least a transfer of one big file over TCP on 127.0.0.1 can cost here: a sending thread
// that `sendfile`s 1 MiB at a time (with a thread that reads the file for a digest, as a
// sending end must) and a receiving end in one of several forms. Nothing of the conversation,
// no headers: only the bytes, so that what Ferrik adds on top can be told from what the path
// costs. See bench/README.md.
//
//   g++ -O2 -o minimal_pair bench/minimal_pair.cpp -lxxhash -lpthread
//   minimal_pair MODE SOURCE DESTINATION     (DESTINATION is made anew)
//
// MODE: splice         socket -> pipe -> file, in the kernel, no digest
//       splice-digest  the same, and a thread reading the file back for the digest
//       recv           one thread receives into buffers, another writes them, no digest
//       recv-digest    the same, the writer digesting each buffer after writing it
//       recv-inline    the same, the receiving thread digesting each buffer
// CHUNK (bytes, 1 MiB) and BUFFERS (8) in the environment set the recv forms' ring.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

double seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::size_t env_size(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && std::atol(v) > 0 ? static_cast<std::size_t>(std::atol(v)) : fallback;
}

class Digest {
  public:
    Digest() : state_(XXH3_createState()) { XXH3_128bits_reset(state_); }
    ~Digest() { XXH3_freeState(state_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void add(const void* p, std::size_t n) { XXH3_128bits_update(state_, p, n); }

  private:
    XXH3_state_t* state_;
};

void send_file(const sockaddr_in& to, const char* source) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        die("connect");
    const int f = open(source, O_RDONLY);
    struct stat st;
    if (f < 0 || fstat(f, &st) != 0)
        die(source);
    // The sending end's digest, read beside the sending.
    std::thread digest([source] {
        const int g = open(source, O_RDONLY);
        if (g < 0)
            die(source);
        std::vector<char> b(256 * 1024);
        Digest d;
        ssize_t n;
        while ((n = read(g, b.data(), b.size())) > 0)
            d.add(b.data(), static_cast<std::size_t>(n));
        close(g);
    });
    off_t at = 0;
    while (at < st.st_size)
        if (sendfile(s, f, &at, 1 << 20) <= 0)
            die("sendfile");
    digest.join();
    shutdown(s, SHUT_WR);
    char c;
    if (read(s, &c, 1) < 0) // the receiver's word that it is done
        die("read");
    close(s);
    close(f);
}

int64_t receive_spliced(int from, int out, bool digest) {
    int p[2];
    if (pipe(p) != 0)
        die("pipe");
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    std::mutex m;
    std::condition_variable moved;
    int64_t reach = 0;
    bool done = false;
    std::thread follower;
    if (digest)
        follower = std::thread([&] {
            std::vector<char> b(256 * 1024);
            Digest d;
            int64_t at = 0;
            for (;;) {
                int64_t to;
                {
                    std::unique_lock<std::mutex> lock(m);
                    moved.wait(lock, [&] { return done || reach - at >= (1 << 20); });
                    to = reach;
                    if (at >= to && done)
                        return;
                }
                while (at < to) {
                    const ssize_t n =
                        pread(out, b.data(), std::min<int64_t>(b.size(), to - at), at);
                    if (n <= 0)
                        die("pread");
                    d.add(b.data(), static_cast<std::size_t>(n));
                    at += n;
                }
            }
        });
    int64_t total = 0;
    for (;;) {
        const ssize_t n = splice(from, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n < 0)
            die("splice");
        if (n == 0)
            break;
        for (ssize_t left = n; left > 0;) {
            const ssize_t k = splice(p[0], nullptr, out, nullptr, left, SPLICE_F_MOVE);
            if (k <= 0)
                die("splice");
            left -= k;
        }
        total += n;
        {
            std::lock_guard<std::mutex> lock(m);
            reach = total;
        }
        moved.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    moved.notify_one();
    if (follower.joinable())
        follower.join();
    close(p[0]);
    close(p[1]);
    return total;
}

// A ring of buffers: this thread receives into the next free one, a writer thread writes the
// oldest full one.
int64_t receive_into_buffers(int from, int out, bool digest_after_write, bool digest_inline) {
    const std::size_t chunk = env_size("CHUNK", 1 << 20), count = env_size("BUFFERS", 8);
    std::vector<std::vector<char>> ring(count, std::vector<char>(chunk));
    std::vector<std::size_t> length(count);
    std::mutex m;
    std::condition_variable changed;
    std::size_t filled = 0, written = 0;
    bool done = false;
    std::thread writer([&] {
        Digest d;
        for (;;) {
            std::size_t i, n;
            {
                std::unique_lock<std::mutex> lock(m);
                changed.wait(lock, [&] { return written < filled || done; });
                if (written == filled)
                    return;
                i = written % count;
                n = length[i];
            }
            for (std::size_t at = 0; at < n;) {
                const ssize_t k = write(out, ring[i].data() + at, n - at);
                if (k <= 0)
                    die("write");
                at += static_cast<std::size_t>(k);
            }
            if (digest_after_write)
                d.add(ring[i].data(), n);
            {
                std::lock_guard<std::mutex> lock(m);
                ++written;
            }
            changed.notify_all();
        }
    });
    Digest d;
    int64_t total = 0;
    for (bool end = false; !end;) {
        std::size_t i;
        {
            std::unique_lock<std::mutex> lock(m);
            changed.wait(lock, [&] { return filled - written < count; });
            i = filled % count;
        }
        std::size_t got = 0;
        while (got < chunk) {
            const ssize_t n = recv(from, ring[i].data() + got, chunk - got, 0);
            if (n < 0)
                die("recv");
            if (n == 0) {
                end = true;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (digest_inline)
            d.add(ring[i].data(), got);
        total += static_cast<int64_t>(got);
        {
            std::lock_guard<std::mutex> lock(m);
            length[i] = got;
            ++filled;
        }
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    changed.notify_all();
    writer.join();
    return total;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: minimal_pair MODE SOURCE DESTINATION\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* source = argv[2];
    const char* destination = argv[3];
    if (mode != "splice" && mode != "splice-digest" && mode != "recv" && mode != "recv-digest" &&
        mode != "recv-inline") {
        std::fprintf(stderr, "minimal_pair: unknown mode '%s'\n", argv[1]);
        return 2;
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size))
        die("listen");
    const double start = seconds();
    std::thread sender([&] { send_file(at, source); });
    const int from = accept(listener, nullptr, nullptr);
    const int out = open(destination, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (from < 0 || out < 0)
        die(from < 0 ? "accept" : destination);
    const int64_t total =
        mode.rfind("splice", 0) == 0
            ? receive_spliced(from, out, mode == "splice-digest")
            : receive_into_buffers(from, out, mode == "recv-digest", mode == "recv-inline");
    close(out);
    if (write(from, "x", 1) != 1)
        die("write");
    close(from);
    sender.join();
    close(listener);
    std::printf("%s %.3f s %lld bytes\n", mode.c_str(), seconds() - start,
                static_cast<long long>(total));
    return 0;
}
