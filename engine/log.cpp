// SPDX-License-Identifier: MIT
#include "engine/log.h"

#include <atomic>

namespace engine {

namespace {
std::atomic<FILE*> g_out{nullptr};
std::atomic<FILE*> g_err{nullptr};
} // namespace

FILE* log_out() {
    FILE* f = g_out.load(std::memory_order_relaxed);
    return f ? f : stdout;
}

FILE* log_err() {
    FILE* f = g_err.load(std::memory_order_relaxed);
    return f ? f : stderr;
}

void set_log_streams(FILE* out, FILE* err) {
    g_out.store(out, std::memory_order_relaxed);
    g_err.store(err, std::memory_order_relaxed);
}

std::string printable_name(const char* name) {
    std::string shown = name ? name : "";
    for (char& c : shown) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    return shown;
}

} // namespace engine
