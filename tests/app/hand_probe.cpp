// SPDX-License-Identifier: MIT
// Linked with the program's own main.cpp: tells on standard output what the window's list
// holds each time it changes ("rows: a|b") and when a transfer ends ("idle"). With
// FERRIK_PROBE_PORT it starts a Send in the Server role there at once. It ends once the list
// holds FERRIK_PROBE_ROWS rows and no transfer runs.
#include "app/ferrik.h"
#include "app/globals.h"
#include "app/thread.h"
#include "app/ui_ferrik.h"
#include "support.h"

#include <QtCore/QAbstractItemModel>
#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include <cstdio>

namespace {

void tell(const QString& text) {
    std::fprintf(stdout, "%s\n", qUtf8Printable(text));
    std::fflush(stdout);
}

void drive() {
    support::settingsIn(qEnvironmentVariable("XDG_CONFIG_HOME"));
    QMetaObject::invokeMethod(
        qApp,
        [] {
            Ui_ferrik* ui = g_main_window->ui.get();
            QAbstractItemModel* model = ui->listView->model();
            const int wanted = qEnvironmentVariableIntValue("FERRIK_PROBE_ROWS");
            const auto rows = [model] {
                QStringList texts;
                for (int row = 0; row < model->rowCount(); ++row)
                    texts << model->index(row, 0).data().toString();
                return texts;
            };
            const auto check = [=] {
                if (model->rowCount() >= wanted && !g_worker->isRunning())
                    QCoreApplication::quit();
            };
            const auto told = [=] {
                tell(QStringLiteral("rows: ") + rows().join(QLatin1Char('|')));
                check();
            };
            tell(QStringLiteral("rows: ") + rows().join(QLatin1Char('|')));
            // A row is inserted empty and then given its text.
            QObject::connect(model, &QAbstractItemModel::dataChanged, qApp, told);
            QObject::connect(
                g_worker, &QThread::finished, qApp,
                [=] {
                    // After the window has taken note of the end.
                    QTimer::singleShot(0, qApp, [=] {
                        tell(QStringLiteral("idle"));
                        check();
                    });
                },
                Qt::QueuedConnection);
            const QString port = qEnvironmentVariable("FERRIK_PROBE_PORT");
            if (!port.isEmpty()) {
                ui->radioServer->click();
                ui->linPort->setText(port);
                ui->btnSend->click();
                tell(QStringLiteral("sending"));
            }
            QTimer::singleShot(30000, qApp, [] {
                tell(QStringLiteral("probe: gave up"));
                QCoreApplication::exit(2);
            });
        },
        Qt::QueuedConnection);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(drive)
