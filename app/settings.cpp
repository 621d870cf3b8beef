// SPDX-License-Identifier: MIT
#include "app/settings.h"

#include "app/fields.h"
#include "app/ui_ferrik.h"

#include <QtCore/QSettings>

namespace {

// The native store (the registry on Windows) unless another default format was chosen, as
// the tests do to keep to a folder of their own.
QSettings store() {
    return QSettings(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Ferrik"),
                     QStringLiteral("ferrik"));
}

void restore_text(const QSettings& settings, const QString& key, QLineEdit* field) {
    if (settings.contains(key))
        field->setText(settings.value(key).toString());
}

} // namespace

void restore_fields(Ui_ferrik& ui) {
    const QSettings settings = store();
    restore_text(settings, QStringLiteral("address"), ui.linAddress);
    // Selected, as the prompt is, so that typing a new address replaces it.
    ui.linAddress->selectAll();
    restore_text(settings, QStringLiteral("port"), ui.linPort);
    restore_text(settings, QStringLiteral("folder"), ui.linFolder);
    restore_text(settings, QStringLiteral("limit"), ui.linLimit);
    if (settings.value(QStringLiteral("role")).toString() == QStringLiteral("server")) {
        ui.radioServer->setChecked(true);
        ui.linAddress->setEnabled(false);
    }
}

void save_fields(const Ui_ferrik& ui) {
    QSettings settings = store();
    const QString address = ui.linAddress->text();
    if (address == address_prompt())
        settings.remove(QStringLiteral("address"));
    else
        settings.setValue(QStringLiteral("address"), address);
    settings.setValue(QStringLiteral("port"), ui.linPort->text());
    settings.setValue(QStringLiteral("folder"), ui.linFolder->text());
    settings.setValue(QStringLiteral("limit"), ui.linLimit->text());
    // From the role itself: during a transfer the address is disabled in either role.
    settings.setValue(QStringLiteral("role"), ui.radioServer->isChecked()
                                                  ? QStringLiteral("server")
                                                  : QStringLiteral("client"));
}

WindowOptions restore_options() {
    const QSettings settings = store();
    WindowOptions options;
    options.checksum = settings.value(QStringLiteral("checksum"), false).toBool();
    options.listen_on = settings.value(QStringLiteral("listen")).toString();
    options.announce = settings.value(QStringLiteral("announce"), true).toBool();
    options.keep_listening = settings.value(QStringLiteral("keep"), false).toBool();
    return options;
}

void save_options(const WindowOptions& options) {
    QSettings settings = store();
    settings.setValue(QStringLiteral("checksum"), options.checksum);
    settings.setValue(QStringLiteral("listen"), options.listen_on);
    settings.setValue(QStringLiteral("announce"), options.announce);
    settings.setValue(QStringLiteral("keep"), options.keep_listening);
}
