// SPDX-License-Identifier: MIT
#include "app/overall_meter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QRegularExpression>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QStyle>

#include <algorithm>

// The line beside the bar. Where the whole line does not fit, the bytes go first and then the
// rate (the file's own status text has one), so that the percentage, the file count and the
// time left stay; then the end is cut. Never what widens the window; text() stays whole.
class FittedLine : public QLabel {
  public:
    explicit FittedLine(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
    }

    QString fitted() const {
        const QFontMetrics metrics = fontMetrics();
        const int room = contentsRect().width() - 2 * margin();
        if (metrics.horizontalAdvance(text()) <= room)
            return text();
        // "42%  file 3 of 10  1,234,567 of 2,939,000 bytes  1.2 M/s  ETA 0:01"
        static const QRegularExpression parts[] = {
            QRegularExpression(QStringLiteral("  [0-9,]+ of [0-9,]+ bytes")),
            QRegularExpression(QStringLiteral("  >?[0-9.]+ [BKMG]/s")),
        };
        QString shorter = text();
        for (const QRegularExpression& part : parts) {
            shorter.remove(part);
            if (metrics.horizontalAdvance(shorter) <= room)
                return shorter;
        }
        return metrics.elidedText(shorter, Qt::ElideRight, room);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        drawFrame(&painter);
        const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        style()->drawItemText(&painter, area,
                              QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                              isEnabled(), fitted(), foregroundRole());
    }
};

namespace {

const QEvent::Type kShowLatest = static_cast<QEvent::Type>(QEvent::registerEventType());

// How far along the bar is, in steps: by bytes, or by files where there are no bytes.
int steps_done(const engine::OverallProgress& p) {
    double fraction = 1.0;
    if (p.bytes_total > 0)
        fraction = static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total);
    else if (p.files_total > 0)
        fraction = static_cast<double>(p.files_done) / static_cast<double>(p.files_total);
    return static_cast<int>(std::clamp(fraction, 0.0, 1.0) * OverallMeter::kSteps);
}

} // namespace

OverallMeter::OverallMeter(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("overall"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("overallBar"));
    m_bar->setRange(0, kSteps);
    // The line beside it says the percentage, with the rest of the figures.
    m_bar->setTextVisible(false);
    m_bar->setFixedWidth(70);
    layout->addWidget(m_bar);
    m_text = new FittedLine(this);
    m_text->setObjectName(QStringLiteral("overallText"));
    layout->addWidget(m_text, 1);
    hide();
}

QString OverallMeter::text() const {
    return m_text->text();
}

QString OverallMeter::shown_text() const {
    return m_text->fitted();
}

void OverallMeter::post(const engine::OverallProgress& progress) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latest = progress;
        if (m_posted)
            return;
        m_posted = true;
    }
    QCoreApplication::postEvent(this, new QEvent(kShowLatest));
}

void OverallMeter::begin() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
    }
    hide();
    m_text->setText(QString());
    m_bar->setRange(0, kSteps);
    m_bar->setValue(0);
}

void OverallMeter::finish() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    hide();
}

bool OverallMeter::event(QEvent* event) {
    if (event->type() != kShowLatest)
        return QWidget::event(event);
    engine::OverallProgress latest;
    bool open;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        latest = m_latest;
        open = m_open;
        m_posted = false;
    }
    if (open)
        show_progress(latest);
    return true;
}

void OverallMeter::show_progress(const engine::OverallProgress& progress) {
    const std::string line = engine::overall_text(progress);
    if (line.empty()) {
        hide();
        return;
    }
    if (progress.files_total >= 0 && progress.bytes_total >= 0) {
        m_bar->setRange(0, kSteps);
        m_bar->setValue(steps_done(progress));
    } else {
        m_bar->setRange(0, 0); // still counting: the bar only says that work goes on
    }
    m_text->setText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
    show();
}
