// SPDX-License-Identifier: MIT
// The transfer worker (Parts 2.1 and 2.4): one object for the whole run, started anew
// for each transfer.
#pragma once

#include <QtCore/QString>
#include <QtCore/QThread>

#include <atomic>

// The window's fields, copied on the GUI thread just before the worker starts, so later
// edits cannot reach a running transfer.
struct TransferSettings {
    QString folder;
    QString limit;
    QString port;
    QString address;
    bool address_enabled = false; // true exactly in the Client role
};

class thread : public QThread {
    Q_OBJECT

  public:
    explicit thread(QObject* parent = nullptr);
    ~thread() override;

    // The stop operation behind Stop and the window's destructor on the GUI
    // thread: nothing when idle, otherwise ask the transfer to end and wait for it.
    void stop_transfer();

    bool receiving = false; // true for a Get, false for a Send
    int sock = -1;          // the transfer's socket; -1 when there is none
    TransferSettings settings;
    std::atomic<bool> stop_requested{false};

  protected:
    void run() override;
};
