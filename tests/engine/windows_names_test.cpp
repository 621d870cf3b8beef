// SPDX-License-Identifier: MIT
// Windows' ways of reaching another file than the one named: a short (8.3) name of another
// file, names that are devices, bytes that have no UTF-16 name, and a directory renamed and
// replaced after it was entered. The receiving end opens through directory handles.
#ifdef _WIN32
#include "engine/platform/platform.h"
#include "support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

TEST(WindowsNames, DevicesAndBytesWithoutAUtf16NameAreNotHoldable) {
    const struct {
        const char* name;
        bool holdable;
    } rows[] = {
        {"COM0", false},
        {"lpt0.txt", false},
        {"COM\xC2\xB9", false},     // COM and superscript one
        {"LPT\xC2\xB3.log", false}, // LPT and superscript three
        {"\xE9t\xE9.txt", false},   // Latin-1, no UTF-8
        {"COM10", true},
        {"COM\xC2\xB9"
         "0",
         true},
        {"caf\xC3\xA9.txt", true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(plat::name_holdable(row.name), row.holdable) << row.name;
        if (!row.holdable) {
            EXPECT_EQ(plat::error_text(), "Invalid name") << row.name;
        }
    }
}

// The short name that Windows (or wine) gives `path`'s entry, or "" where it gives none.
std::string short_name(const std::string& path) {
    wchar_t out[MAX_PATH];
    const std::wstring wide(path.begin(), path.end());
    const DWORD n = GetShortPathNameW(wide.c_str(), out, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return {};
    std::wstring full(out, n);
    std::wstring last = full.substr(full.find_last_of(L"\\/") + 1);
    return std::string(last.begin(), last.end());
}

TEST(WindowsNames, AShortNameNeverOpensTheFileItStandsFor) {
    engine::test::TempDir dir;
    engine::test::write_file("Program Files Data.txt", "there");
    ASSERT_TRUE(CreateDirectoryW(L"Program Files Folder", nullptr));
    const std::string file = short_name(dir.path() + "\\Program Files Data.txt");
    const std::string folder = short_name(dir.path() + "\\Program Files Folder");
    if (file.empty() || file == "Program Files Data.txt")
        GTEST_SKIP() << "this volume makes no short names";
    plat::Fd at(plat::open_dir(plat::CURRENT_DIR, ".", false));
    ASSERT_GE(at.fd, 0);

    plat::FileInfo info;
    EXPECT_FALSE(plat::stat_at(at.fd, file.c_str(), false, info));
    for (bool create : {false, true}) {
        EXPECT_EQ(plat::open_write(at.fd, file.c_str(), create), plat::NO_FD) << create;
        EXPECT_EQ(plat::error_text(), "Invalid name") << create;
    }
    EXPECT_FALSE(plat::set_times_at(at.fd, file.c_str(), {1000000000, 0}, {1000000000, 0}));
    EXPECT_EQ(plat::open_dir(at.fd, folder.c_str(), false), plat::NO_FD);
    EXPECT_EQ(plat::error_text(), "Invalid name");
    // By its own name, case aside, it opens.
    plat::Fd own(plat::open_write(at.fd, "PROGRAM FILES DATA.TXT", false));
    EXPECT_GE(own.fd, 0);
    own.reset();
    EXPECT_EQ(engine::test::read_file("Program Files Data.txt"), "there");
}

TEST(WindowsNames, ARenamedDirectoryKeepsWhatIsOpenedThroughIt) {
    engine::test::TempDir dir;
    plat::Fd root(plat::open_dir(plat::CURRENT_DIR, ".", false));
    ASSERT_GE(root.fd, 0);
    ASSERT_TRUE(plat::make_dir(root.fd, "fill"));
    plat::Fd fill(plat::open_dir(root.fd, "fill", false));
    ASSERT_GE(fill.fd, 0);
    plat::Fd first(plat::open_write(fill.fd, "first", true));
    ASSERT_GE(first.fd, 0);
    first.reset();

    ASSERT_TRUE(MoveFileW(L"fill", L"fill.old"));
    ASSERT_TRUE(CreateDirectoryW(L"fill", nullptr));

    plat::Fd second(plat::open_write(fill.fd, "second", true));
    ASSERT_GE(second.fd, 0);
    EXPECT_EQ(plat::write(second.fd, "2", 1), 1);
    second.reset();
    ASSERT_TRUE(plat::make_dir(fill.fd, "sub"));
    EXPECT_TRUE(plat::set_times(fill.fd, {1000000000, 0}, {1000000000, 0}));
    EXPECT_EQ(engine::test::read_file("fill.old/second"), "2");
    EXPECT_TRUE(engine::test::exists("fill.old/sub"));
    EXPECT_FALSE(engine::test::exists("fill/second"));
    EXPECT_FALSE(engine::test::exists("fill/sub"));
}

} // namespace
#endif
