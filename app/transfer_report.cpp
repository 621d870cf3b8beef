// SPDX-License-Identifier: MIT
#include "app/transfer_report.h"

#include "app/globals.h"
#include "app/settings.h"
#include "app/status_label.h"
#include "app/ui_ferrik.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace {

QString text(const char* source) {
    return QCoreApplication::translate("ferrik", source);
}

QString duration(qint64 milliseconds) {
    const qint64 seconds = milliseconds / 1000;
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    const QString ss = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(ss);
    return QStringLiteral("%1:%2").arg(m).arg(ss);
}

} // namespace

TransferReport::TransferReport(QWidget* window, Ui_ferrik* ui)
    : QObject(window), m_window(window), m_ui(ui) {
    // Drawn cut in the middle like the status texts; as wide as its text where there is
    // room, and never wider than the window lets it be (a fatal text can be long).
    m_summary = new StatusLabel(QString());
    m_summary->setObjectName(QStringLiteral("summary"));
    m_summary->setSizePolicy(QSizePolicy::Preferred, m_summary->sizePolicy().verticalPolicy());
    m_summary->setMinimumWidth(1);
    m_summary->hide();
    ui->statusBar->addPermanentWidget(m_summary);
    m_details = new QPushButton(text("Details"));
    m_details->setObjectName(QStringLiteral("details"));
    m_details->setFlat(true);
    m_details->hide();
    ui->statusBar->addPermanentWidget(m_details);
    connect(m_details, &QPushButton::clicked, this, &TransferReport::show_details);
    // The worker's signals come from its own thread; these run on the window's.
    connect(g_worker, &QThread::started, this, &TransferReport::started, Qt::QueuedConnection);
    connect(g_worker, &QThread::finished, this, &TransferReport::finished, Qt::QueuedConnection);
    // The time is the transfer's, not the wait for the peer's.
    connect(
        g_worker, &::thread::peer_connected, this, [this] { m_clock.start(); },
        Qt::QueuedConnection);
}

QString TransferReport::summary_text(const engine::TransferResult& result, qint64 milliseconds,
                                     const QString& fatal_text) {
    if (result.outcome == engine::Outcome::Fatal)
        return text("Failed: %1").arg(failure_text(fatal_text));
    const QLocale numbers(QLocale::English, QLocale::UnitedStates);
    const qint64 files = result.files_moved;
    QString moved = files == 1 ? text("1 file") : text("%1 files").arg(numbers.toString(files));
    moved += text(", %1 bytes").arg(numbers.toString(qint64(result.bytes_moved)));
    if (result.files_skipped > 0)
        moved += text(", %1 skipped").arg(numbers.toString(qint64(result.files_skipped)));
    if (result.files_failed > 0)
        moved += text(", %1 failed").arg(numbers.toString(qint64(result.files_failed)));
    const char* how = "Completed: %1 in %2";
    if (result.outcome == engine::Outcome::Stopped)
        how = "Stopped: %1 in %2";
    else if (result.item_errors)
        how = "Completed with errors: %1 in %2";
    return text(how).arg(moved, duration(milliseconds));
}

QString TransferReport::failure_text(const QString& fatal_text) {
    return fatal_text.isEmpty() ? text("The transfer ended with an error.") : fatal_text;
}

QString TransferReport::error_list_text(const engine::TransferResult& result) {
    QStringList lines;
    for (const std::string& line : result.error_lines)
        lines << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    // The engine counts no lines beyond those it keeps: a full list may have lost some.
    if (result.error_lines.size() >= engine::TransferResult::MAX_ERROR_LINES)
        lines << text("(only the first %1 lines were kept)").arg(lines.size());
    return lines.join(QLatin1Char('\n'));
}

void TransferReport::started() {
    m_summary->hide();
    m_summary->clear();
    m_details->hide();
    m_error_lines.clear();
    if (m_details_dialog != nullptr)
        m_details_dialog->close(); // its lines are no longer the last transfer's
    m_clock.invalidate();
    save_fields(*m_ui);
}

void TransferReport::finished() {
    ::thread* worker = g_worker;
    worker->join(); // what run() wrote is visible from here on
    const engine::TransferResult& result = worker->result;
    const QString fatal = worker->last_fatal_text();
    m_summary->setText(summary_text(result, m_clock.isValid() ? m_clock.elapsed() : 0, fatal));
    m_summary->show();
    if (!result.error_lines.empty()) {
        m_error_lines = error_list_text(result);
        m_details->show();
    }
    if (!m_window->isActiveWindow())
        QApplication::alert(m_window);
    if (result.outcome != engine::Outcome::Fatal)
        return;
    // Not a nested event loop: the person may be busy with the window, or closing it.
    auto* box = new QMessageBox(QMessageBox::Warning, text("Transfer failed"), failure_text(fatal),
                                QMessageBox::Ok, m_window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->open();
}

// Not modal: the window stays at hand while the lines are read.
void TransferReport::show_details() {
    if (m_details_dialog == nullptr) {
        auto* dialog = new QDialog(m_window);
        dialog->setObjectName(QStringLiteral("errorLines"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(dialog);
        auto* lines = new QPlainTextEdit(dialog);
        lines->setObjectName(QStringLiteral("lines"));
        lines->setReadOnly(true);
        lines->setLineWrapMode(QPlainTextEdit::NoWrap);
        layout->addWidget(lines);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
        connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        layout->addWidget(buttons);
        dialog->resize(640, 320);
        m_details_dialog = dialog;
    }
    m_details_dialog->setWindowTitle(text("Errors of the last transfer"));
    // Plain text: the lines hold the peer's names.
    m_details_dialog->findChild<QPlainTextEdit*>(QStringLiteral("lines"))
        ->setPlainText(m_error_lines);
    m_details_dialog->show();
    m_details_dialog->raise();
    m_details_dialog->activateWindow();
}
