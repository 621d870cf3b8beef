// SPDX-License-Identifier: MIT
#include "app/thread.h"

thread::thread(QObject* parent) : QThread(parent) {}

thread::~thread() = default;

void thread::stop_transfer() {
    if (!isRunning())
        return;
    stop_requested = true;
    wait();
}

void thread::run() {
}
