// SPDX-License-Identifier: MIT
// Start-up. The image collection is already registered when main begins: its
// static initialiser is linked into every program that links ferrik_app.
#include "app/command_line.h"
#include "app/ferrik.h"
#include "app/globals.h"
#include "app/instance.h"
#include "app/thread.h"
#include "console/console.h"
#include "engine/platform/platform.h"

#include <QtWidgets/QApplication>

#include <cstdio>
#include <memory>

int main(int argc, char* argv[]) {
    // Started from a console, the window writes its log there.
    plat::attach_parent_console();
    console::prepare_process();
    if (std::optional<int> answered = answer_command_line(argc, argv))
        return *answered;
    auto check = std::make_unique<DisplayCheck>();
    QApplication app(argc, argv);
    check.reset();
    QString refused;
    const QStringList paths = paths_from_arguments(QApplication::arguments(), &refused);
    if (!refused.isEmpty()) {
        std::fprintf(stderr, "ferrik: %s (see ferrik --help)\n", qUtf8Printable(refused));
        return 2;
    }
    // A window of this user is open already: it takes the files, and comes forward.
    const QString name = instance_name();
    if (hand_to_window(name, paths))
        return 0;
    // The window and the worker are never deleted: they live until the process ends.
    g_worker = new thread;
    g_main_window = new ferrik;
    g_main_window->append_paths(paths);
    new InstanceServer(
        name, [](const QStringList& handed) { g_main_window->hand_in(handed); }, &app);
    g_main_window->show();
    const int code = app.exec();
    // Closing the window ends the loop even while a transfer runs. End it the way Stop
    // does, so the process never exits, tearing down the application object and the
    // statics, under a worker that is still inside the engine.
    g_worker->stop_transfer();
    return code;
}
