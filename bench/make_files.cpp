// SPDX-License-Identifier: MIT
// Makes a tree of many small files fast: FOLDERS folders (d00000, d00001, ...) of PER files
// (f000, f001, ...) of SIZE pseudo-random bytes each, under ROOT, on THREADS threads.
//
//   make_files ROOT FOLDERS PER SIZE [THREADS]
//
// A shell loop or perl needs minutes for millions of files; the benchmark needs ten million.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> next_folder{0};
std::atomic<bool> failed{false};

bool parse(const char* text, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out >= 0;
}

void work(int root, long folders, long per, long size) {
    std::vector<unsigned char> data(static_cast<size_t>(size));
    char name[32];
    for (;;) {
        const long d = next_folder.fetch_add(1);
        if (d >= folders || failed) {
            return;
        }
        std::snprintf(name, sizeof name, "d%05ld", d);
        if (mkdirat(root, name, 0777) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "make_files: mkdir %s: %s\n", name, std::strerror(errno));
            failed = true;
            return;
        }
        const int dir = openat(root, name, O_RDONLY | O_DIRECTORY);
        if (dir < 0) {
            std::fprintf(stderr, "make_files: open %s: %s\n", name, std::strerror(errno));
            failed = true;
            return;
        }
        // Each file its own bytes, so no end can take one file for another.
        uint64_t state = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(d + 1);
        for (long f = 0; f < per && !failed; ++f) {
            for (auto& byte : data) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                byte = static_cast<unsigned char>(state);
            }
            std::snprintf(name, sizeof name, "f%03ld", f);
            const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0 || (size > 0 && write(fd, data.data(), data.size()) != size)) {
                std::fprintf(stderr, "make_files: d%05ld/%s: %s\n", d, name, std::strerror(errno));
                failed = true;
            }
            if (fd >= 0) {
                close(fd);
            }
        }
        close(dir);
    }
}

} // namespace

int main(int argc, char** argv) {
    long folders = 0;
    long per = 0;
    long size = 0;
    long threads = 4;
    if (argc < 5 || argc > 6 || !parse(argv[2], folders) || !parse(argv[3], per) ||
        !parse(argv[4], size) || (argc == 6 && (!parse(argv[5], threads) || threads < 1)) ||
        per > 1000 || folders > 100000) {
        std::fprintf(stderr, "usage: make_files ROOT FOLDERS PER(<=1000) SIZE [THREADS]\n");
        return 2;
    }
    mkdir(argv[1], 0777);
    const int root = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (root < 0) {
        std::fprintf(stderr, "make_files: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::vector<std::thread> pool;
    for (long i = 0; i < threads; ++i) {
        pool.emplace_back(work, root, folders, per, size);
    }
    for (auto& t : pool) {
        t.join();
    }
    close(root);
    return failed ? 1 : 0;
}
