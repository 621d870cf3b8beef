// SPDX-License-Identifier: MIT
// The Code field under the Address: the code that a peer must know to join, hidden as it is
// typed, shown on request, and a button that fills in a fresh one. Never saved.
#pragma once

#include <QtWidgets/QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

class CodeField : public QWidget {
    Q_OBJECT

  public:
    explicit CodeField(QWidget* parent = nullptr);

    QString code() const;
    // Why the code cannot be used as typed, for the box that refuses the start; empty when it
    // can (an empty code is none).
    QString problem() const;
    // The parts that a running transfer disables.
    void set_editable(bool editable);

    // Public because the tests reach the widgets through them.
    QLabel* label;
    QLineEdit* edit;
    QToolButton* show_button;
    QToolButton* new_button;

  public slots:
    // A fresh code from the engine, shown and selected, so that it can be read out or copied.
    void fill_new_code();
};
