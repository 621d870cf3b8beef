// SPDX-License-Identifier: MIT
#include "app/ferrik.h"

#include "app/ui_ferrik.h"

ferrik::ferrik(QWidget* parent) : QMainWindow(parent), ui(new Ui_ferrik) {
    ui->setupUi(this);
}

ferrik::~ferrik() {
    delete ui;
}

void ferrik::folder() {}
void ferrik::server() {}
void ferrik::client() {}
void ferrik::add() {}
void ferrik::clear() {}
void ferrik::get() {}
void ferrik::send() {}
void ferrik::stop() {}
