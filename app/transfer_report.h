// SPDX-License-Identifier: MIT
// How a transfer ended, told after "Ready": a line beside the status label until the next
// transfer starts, the desktop's attention when the window is in the background, and a
// warning box when a fatal error ended it.
#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>

#include "app/thread.h"

class QLabel;
class QMessageBox;
class ferrik;

class TransferReport : public QObject {
    Q_OBJECT

  public:
    explicit TransferReport(ferrik* window);

    QLabel* summary() const { return m_summary; }
    // The text of the summary line for a transfer that ended this way.
    static QString summary_text(const engine::TransferResult& result, qint64 milliseconds,
                                const QString& fatal_text);
    // The warning box's text for a fatal error.
    static QString failure_text(const QString& fatal_text);

  private:
    void started();
    void finished();

    ferrik* m_window;
    QLabel* m_summary; // owned by the status bar
    QElapsedTimer m_clock;
};
