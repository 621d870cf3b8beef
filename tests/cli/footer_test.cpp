// SPDX-License-Identifier: MIT
// The line that ferrik-cli --total keeps below its log: drawn in place on a terminal and
// out of the way of every other text; written once, at the end, into a file.
#include "common/child_process.h"
#include "common/tree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string run_probe(const char* where, std::string* err = nullptr) {
    testkit::TempDir dir;
    testkit::ChildOptions options;
    options.out_path = dir / "out";
    options.err_path = dir / "err";
    testkit::ChildProcess probe({FERRIK_FOOTER_PROBE, where}, options);
    EXPECT_EQ(probe.exit_code(), 0) << where;
    if (err)
        *err = probe.err();
    return probe.out();
}

TEST(ConsoleFooter, OnATerminalItStaysBelowTheLog) {
    const std::string blank6 = "\r      \r";
    EXPECT_EQ(run_probe("terminal"),
              "one\n"
              "\r10%  first"
              "\r20%  x    "                      // over the longer one
                  + blank6 + "two\n\r20%  x"      // taken away for the log's line, drawn below it
                  + blank6 + "oops\n\r20%  x"     // and for an error line on the same terminal
                  + "\r" + std::string(39, 'w') + // one column short of the edge
                  "\n");                          // the last text stays as the last line
}

TEST(ConsoleFooter, IntoAFileOnlyItsLastTextIsWrittenAtTheEnd) {
    std::string err;
    EXPECT_EQ(run_probe("file", &err), "one\ntwo\n" + std::string(60, 'w') + "\u2026\n");
    EXPECT_EQ(err, "oops\n");
}

} // namespace
