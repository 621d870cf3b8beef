// SPDX-License-Identifier: MIT
// The whole transfer's progress in the status bar: a bar and its line of text, fed from the
// transfer's thread.
#pragma once

#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include "engine/engine.h"

#include <mutex>

class QProgressBar;
class FittedLine;

class OverallMeter : public QWidget {
    Q_OBJECT

  public:
    // The bar's range: a thousandth of the transfer a step.
    static constexpr int kSteps = 1000;

    explicit OverallMeter(QWidget* parent = nullptr);

    // Any thread; never blocks. Only the latest figures are shown: a feed faster than the
    // window draws costs nothing more.
    void post(const engine::OverallProgress& progress);
    // GUI thread. A transfer starts: nothing is shown until its figures come.
    void begin();
    // GUI thread. The transfer is over: hidden, and a feed still on its way is dropped.
    void finish();

    // GUI thread. While no transfer runs, the area shows these (the list's totals, longest
    // first); empty: nothing.
    void show_totals(const QStringList& forms);

    // The line and its shorter forms, for less room: without the rate, then without the bytes.
    static QStringList forms(const QString& line);

    QProgressBar* bar() const { return m_bar; }
    // The whole line, and what of it the room beside the bar shows.
    QString text() const;
    QString shown_text() const;

  signals:
    // GUI thread: figures were shown.
    void shown(const engine::OverallProgress& progress);

  protected:
    bool event(QEvent* event) override;

  private:
    void show_progress(const engine::OverallProgress& progress);

    QProgressBar* m_bar;
    FittedLine* m_text;

    // The figures cross under this lock; the posted event carries none, so the race
    // detector can follow every byte.
    std::mutex m_mutex;
    engine::OverallProgress m_latest;
    bool m_posted = false; // an event is on its way and will take m_latest
    bool m_open = false;   // between begin() and finish()
    QStringList m_totals;
};
