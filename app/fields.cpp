// SPDX-License-Identifier: MIT
#include "app/fields.h"

#include "app/ui_ferrik.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtWidgets/QMessageBox>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// Why the folder cannot be entered, or nothing when it can.
QString folder_problem(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat st;
    if (::stat(path.constData(), &st) < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return QCoreApplication::translate("ferrik", "not a folder");
    if (::access(path.constData(), X_OK) < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString();
}

bool port_acceptable(const QString& port) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (port.isEmpty())
        return true;
    if (!digits.match(port).hasMatch())
        return false;
    const int value = port.toInt();
    return value >= 1 && value <= 65535;
}

bool limit_acceptable(const QString& limit) {
    if (limit.isEmpty())
        return true;
    bool ok = false;
    const float value = limit.toFloat(&ok); // read as the transfer reads it
    return ok && std::isfinite(value) && value >= 0;
}

void refuse(QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, QCoreApplication::translate("ferrik", "Error"), text,
                          QMessageBox::Ok, QMessageBox::NoButton);
}

} // namespace

bool fields_acceptable(QWidget* parent, const Ui_ferrik& ui) {
    const QString folder = ui.linFolder->text();
    if (!folder.isEmpty()) {
        const QString problem = folder_problem(folder);
        if (!problem.isEmpty()) {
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
    if (!limit_acceptable(limit)) {
        refuse(parent, QCoreApplication::translate(
                           "ferrik", "The limit must be a number of K/s, 0 or more, not '%1'. "
                                     "Leave it empty for no limit.")
                           .arg(limit));
        return false;
    }
    return true;
}

QString chooser_start(const Ui_ferrik& ui) {
    const QString folder = ui.linFolder->text();
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        return folder;
    return QString();
}
