// SPDX-License-Identifier: MIT
#include "engine/log.h"

#include <gtest/gtest.h>

#include <string>

namespace engine {
namespace {

// What a name from a peer turns into, for the log and for the status text.
TEST(PrintableName, ControlsBecomeQuestionMarksLettersStay) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string log, status;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt", "plain.txt"},
        {"a\x1B[2Jb\x7F\x01", "a?[2Jb??", "a?[2Jb??"},
        // C1 as raw bytes: CSI, NEL, OSC, the ends of the range
        {"x\x9B"
         "31my\x85z\x9D\x80\x9F",
         "x?31my?z???", "x?31my?z???"},
        // C1 as UTF-8: U+0080, U+0085, U+009B, U+009F
        {"\xC2\x80\xC2\x85-\xC2\x9B"
         "31m\xC2\x9F",
         "??"
         "-?31m?",
         "??"
         "-?31m?"},
        // Just past the range: U+00A0 and U+00E9 are text
        {"\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
        // Letters of other scripts, and a character outside the basic plane
        {"\xD0\x96\xE6\x97\xA5\xD8\xB9\xF0\x9F\x98\x80",
         "\xD0\x96\xE6\x97\xA5\xD8\xB9\xF0\x9F\x98\x80",
         "\xD0\x96\xE6\x97\xA5\xD8\xB9\xF0\x9F\x98\x80"},
        // Latin-1: printed as it is in the log; its C1 bytes still do not pass
        {"caf\xE9\x85", "caf\xE9?", "caf" + fffd + "?"},
        // A lead byte cut short by a C1 byte or a control
        {"\xC2\x1B\xE2\x80", "\xC2?\xE2?", fffd + "?" + fffd + "?"},
        {"\xE2\x80\x9B", "\xE2\x80\x9B", "\xE2\x80\x9B"}, // U+201B: a quotation mark
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable_name(c.name, NameUse::Log), c.log) << c.name;
        EXPECT_EQ(printable_name(c.name, NameUse::Status), c.status) << c.name;
    }
}

} // namespace
} // namespace engine
