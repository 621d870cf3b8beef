// SPDX-License-Identifier: MIT
#include "engine/log.h"

#include "engine/transfer.h"

#include <cstdarg>
#include <cstdint>

namespace engine {

namespace {

// Length of the valid UTF-8 sequence at s (at most left bytes), or 0 when it is not one.
int utf8_sequence(const unsigned char* s, std::size_t left) {
    unsigned char c = s[0];
    int length;
    uint32_t code;
    if (c < 0x80)
        return 1;
    // C0 and C1 could only begin overlong forms, so leads start at C2 and the overlong test below
    // needs no two-byte case.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the name is invalid, and nothing past `left` is read.
    if (left < static_cast<std::size_t>(length))
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        code = (code << 6) | (s[i] & 0x3F);
    }
    // E0 80 AF would decode to 0x2F, a slash in three bytes; being below 0x800 it is declined.
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

FILE* log_out(const TransferState& t) {
    return t.out ? t.out : stdout;
}

FILE* log_err(const TransferState& t) {
    return t.err ? t.err : stderr;
}

void flush_log(const TransferState& t) {
    fflush(log_out(t));
}

void log_line(TransferState& t, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // At most 511 bytes of a line are kept here; emit_line takes text of any length.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    emit_line(t, log_out(t), text);
}

void emit_line(TransferState& t, FILE* stream, const std::string& text) {
    // When the hook returns true it has taken the line, which is neither counted nor written until
    // print_line gets it.
    if (t.hold && t.hold(stream, text))
        return;
    print_line(t, stream, text);
}

void print_line(TransferState& t, FILE* stream, const std::string& text) {
    if (stream == log_err(t)) {
        ++t.errors;
        // Only the kept texts are capped; t.errors goes on counting beyond them.
        if (t.error_lines.size() < TransferResult::MAX_ERROR_LINES) {
            std::size_t end = text.size();
            while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
                --end;
            t.error_lines.push_back(text.substr(0, end));
        }
    }
    write_line(t, stream, text);
}

void write_line(const TransferState& t, FILE* stream, const std::string& text) {
    const bool log = stream == log_out(t);
    if (!log)
        flush_log(t);
    fputs(text.c_str(), stream);
    // Error lines go out at once, while log lines may stay buffered until the next flush.
    if (!log)
        fflush(stream);
}

std::string printable_name(const char* name, NameUse use) {
    std::string out;
    if (!name)
        return out;
    const auto* s = reinterpret_cast<const unsigned char*>(name);
    std::size_t left = std::char_traits<char>::length(name);
    while (left > 0) {
        // C0, DEL and the C1 range, raw or encoded: a terminal may act on any of them.
        if (*s < 0x20 || *s == 0x7F || (*s >= 0x80 && *s <= 0x9F)) {
            out += '?';
            ++s;
            --left;
            continue;
        }
        // The raw C1 test above sees only the first byte of a character: the 0x82 inside E2 82 AC
        // is stepped over with its sequence.
        int n = utf8_sequence(s, left);
        // U+0080 to U+009F encode as C2 80 to C2 9F; both bytes become a single '?'.
        if (n == 2 && s[0] == 0xC2 && s[1] <= 0x9F) {
            out += '?';
        } else if (n == 0) {
            if (use == NameUse::Status)
                out += "\xEF\xBF\xBD";
            else
                out += static_cast<char>(*s);
            // Only one byte is given up, so in C3 41 the 'A' after the broken lead still shows.
            n = 1;
        } else {
            out.append(reinterpret_cast<const char*>(s), static_cast<std::size_t>(n));
        }
        s += n;
        left -= static_cast<std::size_t>(n);
    }
    return out;
}

} // namespace engine
