// SPDX-License-Identifier: MIT
#include "engine/progress.h"

#include <algorithm>
#include <cstdint>

namespace engine {

namespace {

int32_t shown_seconds(int64_t seconds) {
    return static_cast<int32_t>(std::min<int64_t>(seconds, INT32_MAX));
}

// "1.2 M/s" without the padding that keeps the console's columns.
std::string rate_text(double rate) {
    std::string text = format_rate(static_cast<float>(rate));
    text.erase(0, text.find_first_not_of(' '));
    return text;
}

// Of the bytes, or of the files where there are no bytes to count by.
int whole_percent(const OverallProgress& p) {
    double fraction = 1.0;
    if (p.bytes_total > 0)
        fraction = static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total);
    else if (p.files_total > 0)
        fraction = static_cast<double>(p.files_done) / static_cast<double>(p.files_total);
    return static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
}

// The file at work: the one after those ended, never past the last.
int64_t current_file(const OverallProgress& p, int64_t total) {
    const int64_t next = p.files_done < INT64_MAX ? p.files_done + 1 : p.files_done;
    return total >= 0 ? std::min(next, std::max<int64_t>(total, 0)) : next;
}

} // namespace

std::string overall_text(const OverallProgress& p) {
    std::string text;
    if (p.files_total >= 0 && p.bytes_total >= 0) {
        text = std::to_string(whole_percent(p)) + "%  file " +
               format_count(current_file(p, p.files_total)) + " of " + format_count(p.files_total) +
               "  " + format_count(p.bytes_done) + " of " + format_count(p.bytes_total) +
               " bytes  " + rate_text(p.rate);
        if (p.seconds_left >= 0)
            text += "  ETA " + format_duration(shown_seconds(p.seconds_left));
        return text;
    }
    if (p.files_counted <= 0 && p.bytes_counted <= 0)
        return text; // no totals come: a receiving end whose peer tells none
    return "counting\u2026 " + format_count(p.files_counted) + " files, " +
           format_count(p.bytes_counted) + " bytes  file " + format_count(current_file(p, -1)) +
           ", " + format_count(p.bytes_done) + " bytes done  " + rate_text(p.rate);
}

} // namespace engine
