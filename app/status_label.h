// SPDX-License-Identifier: MIT
// The status bar's label, fed from any thread.
#pragma once

#include <QtWidgets/QLabel>

#include <deque>
#include <mutex>
#include <string>

// The status sink that the window gives each of its transfers: shows the text in the label
// of g_status_label. Any thread; never blocks; the texts reach the label in the order given.
// Without a label the text is dropped.
void set_status(const std::string& utf8);

class StatusLabel : public QLabel {
    Q_OBJECT

  public:
    explicit StatusLabel(const QString& text, QWidget* parent = nullptr);

    // Any thread; never blocks. The texts are shown on the GUI thread in the order they were
    // given, also those given on the GUI thread itself: a text given there never overtakes one
    // that a worker gave before it.
    void post(const std::string& utf8);

  signals:
    // On the GUI thread, once for every text as it is shown.
    void shown(const QString& text);

  protected:
    bool event(QEvent* event) override;
    // Draws the text cut in the middle where it does not fit; text() stays whole.
    void paintEvent(QPaintEvent* event) override;

  private:
    void show_pending();

    // The texts cross under a lock of our own, and the posted event carries none of them:
    // every byte that changes threads does so in a way the race detector can follow.
    std::mutex m_mutex;
    std::deque<std::string> m_pending;
};
