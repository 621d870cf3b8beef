// SPDX-License-Identifier: MIT
#include "app/thread.h"

#include "app/connection.h"

thread::thread(QObject* parent) : QThread(parent) {}

thread::~thread() {
    join();
}

void thread::request_stop() {
    stop_requested = true;
    console::interrupt();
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

QString thread::last_fatal_text() const {
    if (result.outcome != engine::Outcome::Fatal)
        return QString();
    return from_engine_bytes(result.fatal_text);
}

void thread::run() {
    std::lock_guard<std::mutex> lock(m_running);
    console::resume();
    auto transfer = std::make_shared<engine::Transfer>();
    {
        std::lock_guard<std::mutex> guard(m_transfer_mutex);
        m_transfer = transfer;
        // A stop that came before this transfer existed is for it.
        if (stop_requested) {
            console::interrupt();
            transfer->request_stop();
        }
    }
    if (prepare)
        prepare(*transfer);
    engine::TransferRequest request = open_connection(settings, receiving, list);
    request.overall = overall;
    request.status = status;
    // The console log, as the window's user sees it when Ferrik was started from a terminal:
    // an interrupted progress line is ended, and Stop never waits on a log nobody reads.
    request.log_out = console::out();
    request.log_err = console::err();
    request.connected = [this] { emit peer_connected(); };
    result = engine::run_transfer(*transfer, request);
    {
        std::lock_guard<std::mutex> guard(m_transfer_mutex);
        m_transfer.reset();
    }
    console::end_line();
    end_transfer(result.outcome);
}
