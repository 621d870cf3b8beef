// SPDX-License-Identifier: MIT
#include "app/status_label.h"

#include "app/elide.h"
#include "app/globals.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QStyle>

namespace {

const QEvent::Type kShowPending = static_cast<QEvent::Type>(QEvent::registerEventType());

} // namespace

void set_status(const std::string& utf8) {
    if (auto* label = static_cast<StatusLabel*>(g_status_label))
        label->post(utf8);
}

StatusLabel::StatusLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // Names from a peer end up in here: never interpreted as markup.
    setTextFormat(Qt::PlainText);
    // A long file name is cut at the window's edge rather than widening the window to fit.
    setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
}

void StatusLabel::post(const std::string& utf8) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back(utf8);
    }
    // Always posted, never a direct call, so texts from the GUI thread queue up behind those
    // of the worker. Events still pending when the label goes are dropped with it.
    QCoreApplication::postEvent(this, new QEvent(kShowPending));
}

bool StatusLabel::event(QEvent* event) {
    if (event->type() != kShowPending)
        return QLabel::event(event);
    show_pending();
    return true;
}

void StatusLabel::show_pending() {
    std::deque<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        texts.swap(m_pending);
    }
    for (const std::string& utf8 : texts) {
        const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
        setText(text);
        emit shown(text);
    }
}

void StatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), elide_status(text(), fontMetrics(), area.width()),
                          foregroundRole());
}
