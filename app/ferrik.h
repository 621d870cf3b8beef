// SPDX-License-Identifier: MIT
// The main window (Parts 2.2 and 2.3): the form, and the controller's eight slots.
#pragma once

#include <QtWidgets/QMainWindow>

class Ui_ferrik;

class ferrik : public QMainWindow {
    Q_OBJECT

  public:
    explicit ferrik(QWidget* parent = nullptr);
    ~ferrik() override;

    // The form record, freed by the destructor; the record itself owns no widget. Public
    // because the controller's thread-crossing helpers and the tests reach the widgets
    // through it.
    Ui_ferrik* ui;

  public slots:
    // The meta-object order numbers the slots: keep it.
    void folder();
    void server();
    void client();
    void add();
    void clear();
    void get();
    void send();
    void stop();
};
