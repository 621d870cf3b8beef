// SPDX-License-Identifier: MIT
#include "app/thread.h"

#include "app/connection.h"
#include "engine/runner.h"

thread::thread(QObject* parent) : QThread(parent) {}

thread::~thread() {
    join();
}

void thread::request_stop() {
    stop_requested = true;
    engine::request_stop();
}

void thread::stop_transfer() {
    if (!isRunning())
        return;
    request_stop();
    wait();
    join();
}

void thread::end_transfer(engine::Outcome how) {
    ending = how;
}

void thread::join() {
    std::lock_guard<std::mutex> lock(m_running);
}

void thread::run() {
    std::lock_guard<std::mutex> lock(m_running);
    end_transfer(engine::run_transfer(open_connection(settings, receiving)).outcome);
}
