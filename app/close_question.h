// SPDX-License-Identifier: MIT
// Closing the window while a transfer runs asks first; closing keeps the fields for the next
// start.
#pragma once

#include <QtCore/QObject>

class ferrik;

class CloseQuestion : public QObject {
    Q_OBJECT

  public:
    explicit CloseQuestion(ferrik* window);

    static QString question();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    ferrik* m_window;
};
