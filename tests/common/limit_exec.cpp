// SPDX-License-Identifier: MIT
// limit_exec BYTES PROGRAM [ARGS...]: runs PROGRAM with RLIMIT_FSIZE at BYTES. A write past
// the limit then fails with EFBIG instead of killing the program with SIGXFSZ.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3)
        return 126;
    char* end = nullptr;
    const long long bytes = std::strtoll(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || bytes < 0)
        return 126;
    std::signal(SIGXFSZ, SIG_IGN); // an ignored signal stays ignored across exec
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(bytes);
    if (setrlimit(RLIMIT_FSIZE, &limit) < 0)
        return 126;
    execv(argv[2], argv + 2);
    return 127;
}
