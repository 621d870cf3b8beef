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

// The line beside the bar: the longest of its forms that fits. It asks for room for the
// longest and takes it from the status text beside it; it never widens the window, so only
// figures too long for any window are cut. text() is the longest.
class FittedLine : public QLabel {
  public:
    explicit FittedLine(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
    }

    void set_forms(const QStringList& forms) {
        m_forms = forms;
        setText(forms.isEmpty() ? QString() : forms.first());
        updateGeometry();
        update();
    }

    QString fitted() const {
        if (m_forms.isEmpty())
            return QString();
        const QFontMetrics metrics = fontMetrics();
        const int room = contentsRect().width() - 2 * margin();
        for (const QString& form : m_forms)
            if (metrics.horizontalAdvance(form) <= room)
                return form;
        return metrics.elidedText(m_forms.last(), Qt::ElideRight, room);
    }

    QSize sizeHint() const override {
        return with_width(m_forms.isEmpty() ? QString() : m_forms.first());
    }
    QSize minimumSizeHint() const override { return with_width(QString()); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        drawFrame(&painter);
        const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        style()->drawItemText(&painter, area,
                              QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                              isEnabled(), fitted(), foregroundRole());
    }

  private:
    QSize with_width(const QString& form) const {
        const QMargins m = contentsMargins();
        // One character more than the text, against rounding in the fonts' advances.
        const int width = fontMetrics().horizontalAdvance(form + QLatin1Char(' ')) + m.left() +
                          m.right() + 2 * margin();
        return QSize(width, QLabel::sizeHint().height());
    }

    QStringList m_forms;
};

namespace {

const QEvent::Type kShowLatest = static_cast<QEvent::Type>(QEvent::registerEventType());

// "42%  file 3 of 10  1,234,567 of 2,939,000 bytes  1.2 M/s  ETA 0:01", and while the sending
// end counts "counting… 12 files, 3,456 bytes  file 3, 1,234 bytes done  1.2 M/s".
const QRegularExpression kRate(QStringLiteral("  >?[0-9.]+ [BKMG]/s"));
const QRegularExpression
    kBytes(QStringLiteral("  [0-9,]+ of [0-9,]+ bytes|, [0-9,]+ bytes done|, [0-9,]+ bytes(?=  )"));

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

QStringList OverallMeter::forms(const QString& line) {
    QStringList result{line};
    QString shorter = line;
    for (const QRegularExpression* part : {&kRate, &kBytes}) {
        shorter.remove(*part);
        if (shorter != result.last())
            result << shorter;
    }
    return result;
}

QString OverallMeter::text() const {
    return m_text->text();
}

void OverallMeter::show_totals(const QStringList& forms) {
    m_totals = forms;
    if (m_open)
        return;
    m_bar->hide();
    m_text->set_forms(forms);
    setVisible(!forms.isEmpty());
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
    m_text->set_forms({});
    m_bar->show();
    m_bar->setRange(0, kSteps);
    m_bar->setValue(0);
}

void OverallMeter::finish() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    hide();
    show_totals(m_totals);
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
    m_text->set_forms(forms(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()))));
    show();
    emit shown(progress);
}
