// SPDX-License-Identifier: MIT
#include "app/command_line.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Covers the start of the program up to the application object. answer_command_line() settles
// --help and --version by itself, while DisplayCheck puts hold() in as Qt's message handler. As a
// plain function, hold() shares its state with the constructor and destructor through two globals.
// A fatal message ends the process inside hold(); otherwise the destructor restores the earlier
// handler and replays what was held.
const char kUsage[] =
    "Usage: ferrik [--help | --version] [Qt options] [--] [FILE]...\n"
    "\n"
    "Opens Ferrik's window: copies files and directory trees between two machines\n"
    "over one TCP connection. The other end is Ferrik's window, ferrik-cli, or any\n"
    "program that speaks the same protocol. The window needs a display; without\n"
    "one, use ferrik-cli.\n"
    "\n"
    "Each FILE (a file or a folder) goes into the list to send. While a window of\n"
    "this user is open, the files go to that window instead, which comes forward.\n"
    "\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n"
    "\n"
    "Qt's own options (for example -platform or -style) go to Qt; any other\n"
    "argument that begins with '-' is refused, unless it comes after --.\n";

struct Held {
    QtMsgType type;
    QString text;
};

// There is one slot for each, so only one DisplayCheck may stand at a time.
QtMessageHandler g_previous = nullptr;
QList<Held>* g_held = nullptr;

// Until the application object stands, messages are held back: most that come before the
// toolkit gives up only explain the same failure at length.
void hold(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtFatalMsg) {
        if (g_held != nullptr)
            g_held->append({type, text});
        return;
    }
    // An empty variable counts as unset. With both set, the message names the one from DISPLAY.
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    if (display.isEmpty() && wayland.isEmpty())
        std::fputs("ferrik: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                   "the window needs one, ferrik-cli does not\n",
                   stderr);
    else
        std::fprintf(stderr,
                     "ferrik: cannot open the display %s; the window needs one, "
                     "ferrik-cli does not\n",
                     display.isEmpty() ? wayland.constData() : display.constData());
    std::fflush(stderr);
    // Returning from a fatal message would let Qt abort. _Exit runs no destructors or exit
    // handlers and need not flush streams, hence the fflush before it.
    std::_Exit(1);
}

} // namespace

std::optional<int> answer_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // What follows -- is a file name: "ferrik -- --help" prints nothing here and gives
        // nullopt.
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("ferrik %s\n", FERRIK_VERSION);
            return 0;
        }
    }
    return std::nullopt;
}

DisplayCheck::DisplayCheck() {
    g_held = new QList<Held>;
    g_previous = qInstallMessageHandler(hold);
}

DisplayCheck::~DisplayCheck() {
    // The earlier handler must be back before the replay, or the messages would land in hold()
    // again instead of being shown.
    qInstallMessageHandler(g_previous);
    QList<Held>* held = g_held;
    g_held = nullptr;
    for (const Held& message : *held) {
        switch (message.type) {
        // The "%s" keeps a percent sign in a message from being read as a format.
        case QtDebugMsg:
            qDebug("%s", qUtf8Printable(message.text));
            break;
        case QtInfoMsg:
            qInfo("%s", qUtf8Printable(message.text));
            break;
        case QtWarningMsg:
            qWarning("%s", qUtf8Printable(message.text));
            break;
        default:
            qCritical("%s", qUtf8Printable(message.text));
            break;
        }
    }
    delete held;
}
