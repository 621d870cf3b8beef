// SPDX-License-Identifier: MIT
// Writes a log with a footer through the console's streams, as ferrik-cli --total does.
// "terminal": on a terminal of 40 columns made here, whose bytes then go to the standard
// output it was started with; "file": on the standard output it was started with.
#include "console/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void script() {
    FILE* out = console::out();
    FILE* err = console::err();
    fputs("one\n", out);
    fflush(out);
    console::show_footer("10%  first");
    console::show_footer("20%  x"); // shorter: the rest of the first is blanked
    fputs("two\n", out);
    fflush(out);
    fputs("oops\n", err);
    console::show_footer(std::string(60, 'w') + "\u2026"); // wider than the terminal
    console::end_line();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    if (std::strcmp(argv[1], "file") == 0) {
        script();
        return 0;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return 3;
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0)
        return 3;
    termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw); // the bytes as written, no line ends added
    tcsetattr(slave, TCSANOW, &raw);
    winsize size{};
    size.ws_col = 40;
    size.ws_row = 24;
    ioctl(slave, TIOCSWINSZ, &size);
    const int shown = dup(1);
    dup2(slave, 1);
    dup2(slave, 2);
    script();
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0)
        if (write(shown, buffer, static_cast<size_t>(n)) != n)
            return 4;
    return 0;
}
