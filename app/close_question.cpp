// SPDX-License-Identifier: MIT
#include "app/close_question.h"

#include "app/globals.h"
#include "app/settings.h"
#include "app/thread.h"
#include "app/ui_ferrik.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QCloseEvent>
#include <QtWidgets/QMessageBox>

// Watches the window's events from a filter, so that closing during a transfer asks first. A Yes
// stops the worker and lets the close go on, and the fields are saved on the way out.
CloseQuestion::CloseQuestion(QWidget* window, const Ui_ferrik* ui)
    : QObject(window), m_window(window), m_ui(ui) {
    window->installEventFilter(this);
}

QString CloseQuestion::question() {
    return QCoreApplication::translate("ferrik", "A transfer is running. Stop it and quit Ferrik?");
}

bool CloseQuestion::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_window || event->type() != QEvent::Close)
        return QObject::eventFilter(watched, event);
    if (g_worker->isRunning()) {
        const auto answer =
            QMessageBox::question(m_window, QCoreApplication::translate("ferrik", "Ferrik"),
                                  question(), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            // A close event starts out accepted, so swallowing it is not enough: without ignore()
            // the window would still be hidden.
            event->ignore();
            return true;
        }
        g_worker->stop_transfer();
    }
    // Not reached after a refused close, so a No saves nothing.
    save_fields(*m_ui);
    return false;
}
