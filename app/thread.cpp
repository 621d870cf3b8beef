// SPDX-License-Identifier: MIT
#include "app/thread.h"

#include "app/connection.h"
#include "engine/log.h"
#include "engine/runner.h"

thread::thread(QObject* parent) : QThread(parent) {
    // The console log, as the window's user sees it when Ferrik was started from a terminal:
    // an interrupted progress line is ended, and Stop never waits on a log nobody reads.
    engine::set_log_streams(console::out(), console::err());
}

thread::~thread() {
    join();
}

void thread::request_stop() {
    stop_requested = true;
    console::interrupt();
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

console::Tally thread::last_tally() const {
    return console::tally();
}

QString thread::last_fatal_text() const {
    if (result.outcome != engine::Outcome::Fatal)
        return QString();
    return QString::fromLocal8Bit(console::last_fatal());
}

void thread::run() {
    std::lock_guard<std::mutex> lock(m_running);
    console::resume();
    // A stop that came between the start and the line above must not be forgotten.
    if (stop_requested)
        console::interrupt();
    result = engine::run_transfer(open_connection(settings, receiving));
    console::end_line();
    end_transfer(result.outcome);
}
