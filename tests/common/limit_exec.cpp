// SPDX-License-Identifier: MIT
// limit_exec FSIZE NOFILE PROGRAM [ARGS...]: runs PROGRAM with RLIMIT_FSIZE at FSIZE bytes and
// RLIMIT_NOFILE at NOFILE descriptors, or at SOFT:HARD; "-" leaves a limit as it is. Signals
// keep the dispositions they came with, so a write past the size limit raises SIGXFSZ as it
// would under the shell's `ulimit -f`.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// False when the text is neither "-" nor a count, nor two counts joined by ':'.
bool apply(int resource, const char* text) {
    if (std::strcmp(text, "-") == 0)
        return true;
    char* end = nullptr;
    const long long soft = std::strtoll(text, &end, 10);
    long long hard = soft;
    if (end != text && *end == ':') {
        const char* rest = end + 1;
        hard = std::strtoll(rest, &end, 10);
        if (end == rest)
            return false;
    }
    if (end == text || *end != '\0' || soft < 0 || hard < soft)
        return false;
    rlimit limit{};
    limit.rlim_cur = static_cast<rlim_t>(soft);
    limit.rlim_max = static_cast<rlim_t>(hard);
    return setrlimit(resource, &limit) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 126;
    if (!apply(RLIMIT_FSIZE, argv[1]) || !apply(RLIMIT_NOFILE, argv[2]))
        return 126;
    execv(argv[3], argv + 3);
    return 127;
}
