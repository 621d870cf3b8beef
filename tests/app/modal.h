// SPDX-License-Identifier: MIT
// Answering the window's modal dialogs from inside a test.
#pragma once

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <functional>

// Acts on the next modal dialog from inside the event loop that the dialog itself runs, so
// no test waits for a person. Gives up after a few seconds, and goes with its scope, so it
// never acts on a later test's dialog.
class OnNextModal {
  public:
    explicit OnNextModal(std::function<void(QWidget*)> act) : m_act(std::move(act)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr && ++m_ticks < 500)
                return;
            m_timer.stop();
            if (modal != nullptr)
                m_act(modal);
        });
        m_timer.start(10);
    }

  private:
    std::function<void(QWidget*)> m_act;
    QTimer m_timer;
    int m_ticks = 0;
};
