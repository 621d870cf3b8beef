// SPDX-License-Identifier: MIT
// Error texts read alike on both systems, so that both ends' logs (and the scripts that read
// them) agree: the C library's words as Linux gives them.
#include "engine/platform/platform.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ErrorText, CodesReadAsOnLinux) {
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {EBADMSG, "Bad message"}, // none in the Windows runtime
        {ELOOP, "Too many levels of symbolic links"},
        {ENAMETOOLONG, "File name too long"}, // other words there
        {ENOMEM, "Cannot allocate memory"},
        {ECONNRESET, "Connection reset by peer"},
        {ETIMEDOUT, "Connection timed out"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(plat::error_text(row.code), row.text) << row.code;
}

TEST(ErrorText, SystemFailuresReadAsTheirCode) {
    engine::test::TempDir dir;
    // A missing file, and a missing folder on the way to one: two Windows codes, one text.
    for (const char* name : {"missing", "missing-folder/file"}) {
        EXPECT_EQ(plat::open_read(plat::CURRENT_DIR, name), plat::NO_FD);
        EXPECT_EQ(plat::error(), ENOENT) << name;
        EXPECT_EQ(plat::error_text(), "No such file or directory") << name;
    }
    engine::test::write_file("file", "x");
    EXPECT_EQ(plat::open_write(plat::CURRENT_DIR, "file", true), plat::NO_FD);
    EXPECT_EQ(plat::error_text(), "File exists");
}

} // namespace
