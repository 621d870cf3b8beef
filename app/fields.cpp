// SPDX-License-Identifier: MIT
#include "app/fields.h"

#include "app/connection.h"
#include "app/ui_ferrik.h"
#include "engine/engine.h"
#include "engine/platform/platform.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtWidgets/QMessageBox>

namespace {

// Why the folder cannot be entered, or nothing when it can.
QString folder_problem(const QString& folder) {
    // Both are filled in by may_enter_folder and read only when it returns false.
    bool not_folder = false;
    std::string why;
    if (plat::may_enter_folder(engine_bytes(folder).c_str(), not_folder, why))
        return QString();
    // Tested before why, because this case has its own translated text. Any other reason is shown
    // as the platform layer words it, decoded from the local 8-bit encoding.
    if (not_folder)
        return QCoreApplication::translate("ferrik", "not a folder");
    return QString::fromLocal8Bit(why.c_str());
}

// Empty passes, for the default port. The pattern comes before toInt(), so signs, spaces and long
// numbers are refused there and the value can't exceed 99999. The range check then refuses 0 and,
// say, 70000; "00080" passes as 80.
bool port_acceptable(const QString& port) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (port.isEmpty())
        return true;
    if (!digits.match(port).hasMatch())
        return false;
    const int value = port.toInt();
    return value >= 1 && value <= 65535;
}

// Modal: it returns only once the box has been closed.
void refuse(QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, QCoreApplication::translate("ferrik", "Error"), text,
                          QMessageBox::Ok, QMessageBox::NoButton);
}

} // namespace

QString address_prompt() {
    return QStringLiteral("<type an address or IP>");
}

// Checks Folder, Port and Limit in that order and stops at the first one refused, so a call shows
// one box at most.
bool fields_acceptable(QWidget* parent, const Ui_ferrik& ui) {
    const QString folder = ui.linFolder->text();
    if (!folder.isEmpty()) {
        const QString problem = folder_problem(folder);
        if (!problem.isEmpty()) {
            // The two-argument arg() fills both places in one pass: a folder named "a%2b" keeps
            // its own %2, where chained calls would put the reason into it.
            refuse(parent,
                   QCoreApplication::translate("ferrik", "The folder '%1' cannot be entered: %2")
                       .arg(folder, problem));
            return false;
        }
    }
    const QString port = ui.linPort->text();
    if (!port_acceptable(port)) {
        refuse(parent, QCoreApplication::translate(
                           "ferrik", "The port must be a whole number from 1 to 65535, not '%1'.")
                           .arg(port));
        return false;
    }
    const QString limit = ui.linLimit->text();
    // Read as the transfer reads it, so that what passes here is the rate it gets.
    const char* problem = nullptr;
    // Each case returns or sets the message, so translate() below gets a text. A new
    // RateLimit::Problem needs its own case here.
    switch (rate_limit(limit).problem) {
    case RateLimit::Problem::none:
        return true;
    case RateLimit::Problem::not_a_number:
        // Only marks the literal for the translation tools; the lookup happens after the switch
        // and must use the same "ferrik" context.
        problem = QT_TRANSLATE_NOOP("ferrik", "The limit must be a number of K/s, 0 or more, "
                                              "not '%1'. Leave it empty for no limit.");
        break;
    case RateLimit::Problem::too_small:
        problem = QT_TRANSLATE_NOOP("ferrik", "The limit must be at least one byte a second "
                                              "(0.001 K/s), or 0 for none, not '%1'.");
        break;
    case RateLimit::Problem::too_large:
        problem = QT_TRANSLATE_NOOP("ferrik",
                                    "The limit '%1' is too large. Leave it empty for no limit.");
        break;
    }
    refuse(parent, QCoreApplication::translate("ferrik", problem).arg(limit));
    return false;
}

QString chooser_start(const Ui_ferrik& ui) {
    const QString folder = ui.linFolder->text();
    // Asks only whether the folder exists, not whether it can be entered as fields_acceptable
    // does.
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        return folder;
    return QString();
}
