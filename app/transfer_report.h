// SPDX-License-Identifier: MIT
// How a transfer ended, told after "Ready": a line beside the status label until the next
// transfer starts, the desktop's attention when the window is in the background, a warning
// box when a fatal error ended it, and its ERROR lines behind a Details button.
#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "app/thread.h"

class QDialog;
class QLabel;
class QMessageBox;
class QPushButton;
class QWidget;
class Ui_ferrik;

class TransferReport : public QObject {
    Q_OBJECT

  public:
    TransferReport(QWidget* window, Ui_ferrik* ui);

    QLabel* summary() const { return m_summary; }
    QPushButton* details() const { return m_details; }
    // The text of the summary line for a transfer that ended this way.
    static QString summary_text(const engine::TransferResult& result, qint64 milliseconds,
                                const QString& fatal_text);
    // The warning box's text for a fatal error.
    static QString failure_text(const QString& fatal_text);
    // What Details lists: the ERROR lines one a line, and a note when more may have come
    // than the engine keeps.
    static QString error_list_text(const engine::TransferResult& result);

  private:
    void started();
    void finished();
    void show_details();

    QWidget* m_window;
    Ui_ferrik* m_ui;
    QLabel* m_summary;      // owned by the status bar
    QPushButton* m_details; // owned by the status bar; shown while there are lines
    QString m_error_lines;
    QPointer<QDialog> m_details_dialog;
    QElapsedTimer m_clock;
};
