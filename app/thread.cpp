// SPDX-License-Identifier: MIT
#include "app/thread.h"

thread::thread(QObject* parent) : QThread(parent) {}

thread::~thread() {
    join();
}

void thread::request_stop() {
    stop_requested = true;
    std::lock_guard<std::mutex> lock(m_transfer_mutex);
    if (m_transfer)
        m_transfer->request_stop();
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
    auto transfer = std::make_shared<engine::Transfer>();
    {
        std::lock_guard<std::mutex> guard(m_transfer_mutex);
        m_transfer = transfer;
        // A stop that came before this transfer existed is for it.
        if (stop_requested)
            transfer->request_stop();
    }
    engine::TransferResult result =
        engine::run_transfer(*transfer, open_connection(settings, receiving, list));
    {
        std::lock_guard<std::mutex> guard(m_transfer_mutex);
        m_transfer.reset();
    }
    end_transfer(result.outcome);
}
