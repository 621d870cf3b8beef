// SPDX-License-Identifier: MIT
// Closing the window while a transfer runs asks first; closing keeps the fields for the next
// start.
#pragma once

#include <QtCore/QObject>

class QWidget;
class Ui_ferrik;

class CloseQuestion : public QObject {
    Q_OBJECT

  public:
    CloseQuestion(QWidget* window, const Ui_ferrik* ui);

    static QString question();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* m_window;
    const Ui_ferrik* m_ui;
};
