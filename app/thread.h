// SPDX-License-Identifier: MIT
// The transfer worker: one object for the whole run, started anew for each transfer. A thin
// layer over the engine's transfer runner, which does the whole transfer.
#pragma once

#include <QtCore/QThread>

#include "app/connection.h"
#include "console/console.h"
#include "engine/engine.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class thread : public QThread {
    Q_OBJECT

  public:
    explicit thread(QObject* parent = nullptr);
    ~thread() override;

    // Any thread, any number of times: ends the running transfer at once, silently. A stop
    // that comes before the transfer has its socket is kept until the next start.
    void request_stop();

    // The stop operation behind Stop and the window's destructor, on the GUI thread:
    // nothing when idle, otherwise ask the transfer to end and wait for it, however long.
    void stop_transfer();

    // The last step of run(), once the runner has closed the socket and shown "Ready".
    void end_transfer(engine::Outcome how);

    // On the GUI thread, once the worker has ended: what the last transfer moved, and the
    // text of its fatal error (empty when it ended otherwise or the text is unknown).
    QString last_fatal_text() const;

    // On the GUI thread, once the worker is no longer running: makes all that the last
    // transfer did (the engine's state, the current directory, ending) visible here before
    // the next one starts or the object goes. Qt's own locking in wait() does that too, but
    // in a way the race detector cannot follow; this lock it can.
    void join();

    bool receiving = false; // true for a Get, false for a Send
    // The runner opens, guards and closes the transfer's socket itself, so the worker never
    // holds one: this stays at -1.
    int sock = -1;
    TransferSettings settings;
    ListEntries list; // where a Send takes its items from
    // Told the whole transfer's progress on the worker's thread; must not block.
    std::function<void(const engine::OverallProgress&)> overall;
    // The window's status sink for the transfers it starts.
    std::function<void(const std::string&)> status;
    // Given each transfer before it runs, on the worker's thread: where tests set its seams.
    std::function<void(engine::Transfer&)> prepare;
    std::atomic<bool> stop_requested{false};
    std::atomic<engine::Outcome> ending{engine::Outcome::Normal}; // how the last one ended
    engine::TransferResult result; // the last transfer's; written by run(), read after join()

  signals:
    // From the worker's thread: the peer is there, and has proved the code where there is one.
    void peer_connected();

  protected:
    void run() override;

  private:
    std::mutex m_running; // held by run() for the whole transfer
    // The running transfer, made afresh by each run(), so that no stop outlives its
    // transfer. Guarded, since a stop may come from any thread.
    std::mutex m_transfer_mutex;
    std::shared_ptr<engine::Transfer> m_transfer;
};
