// SPDX-License-Identifier: MIT
// Linked with the program's own main.cpp: a driver in place of the person. It starts a Get in
// the Server role on the port in FERRIK_PROBE_PORT with a rate limit, and closes the window
// at the first progress text, in the middle of the first file, answering Yes to the question
// that closing asks. What main does after the event loop then has to end the transfer before
// the program goes.
#include "app/ferrik.h"
#include "app/globals.h"
#include "app/thread.h"
#include "app/ui_ferrik.h"
#include "seams.h"
#include "support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <cstdio>

namespace {

void say(const char* text) {
    std::fprintf(stdout, "\nprobe: %s\n", text);
    std::fflush(stdout);
}

// Runs as the application object goes, after main's last step.
void at_exit() {
    say(g_worker != nullptr && g_worker->isRunning() ? "worker running at exit"
                                                     : "worker ended before exit");
}

void drive() {
    // The registry would keep this run's fields for the next one, whose folder is gone by
    // then: its box would stop the start. The folder the test names for settings, as on Linux.
    support::settingsIn(qEnvironmentVariable("XDG_CONFIG_HOME"));
    qAddPostRoutine(at_exit);
    QMetaObject::invokeMethod(
        qApp,
        [] {
            Ui_ferrik* ui = g_main_window->ui.get();
            ui->radioServer->click();
            ui->linPort->setText(qEnvironmentVariable("FERRIK_PROBE_PORT"));
            ui->linLimit->setText(QStringLiteral("0.001"));
            seams::jump_clock(seams::Pauses::real);
            ui->btnGet->click();
            auto* watch = new QTimer(qApp);
            QObject::connect(watch, &QTimer::timeout, [watch] {
                if (!g_status_label->text().contains(QStringLiteral("%  ETA ")))
                    return;
                watch->stop();
                say(g_worker->isRunning() ? "closing in a file" : "closing when idle");
                auto* answer = new QTimer(qApp);
                QObject::connect(answer, &QTimer::timeout, [answer] {
                    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    if (box == nullptr)
                        return;
                    answer->stop();
                    say("asked, answering Yes");
                    box->button(QMessageBox::Yes)->click();
                });
                answer->start(5);
                g_main_window->close();
            });
            watch->start(5);
            QTimer::singleShot(30000, qApp, [] {
                say("no progress text came");
                QCoreApplication::exit(2);
            });
        },
        Qt::QueuedConnection);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(drive)
