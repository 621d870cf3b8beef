// SPDX-License-Identifier: MIT
#include "app/options_menu.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

namespace {

// Builds a menu of four actions from the saved options and keeps m_options in step with them. Each
// toggle, and each accepted listen address, changes one field of m_options and then writes the
// whole struct with save_options, so there is no separate apply step. The listen action shows its
// value in its own label, which has to be rewritten after a change.
QString text(const char* source) {
    return QCoreApplication::translate("ferrik", source);
}

} // namespace

OptionsMenu::OptionsMenu(QMainWindow* window)
    : QObject(window), m_window(window), m_options(restore_options()) {
    m_menu = window->menuBar()->addMenu(text("&Options"));
    m_menu->setObjectName(QStringLiteral("optionsMenu"));

    m_checksum = m_menu->addAction(text("Compare by &checksum"));
    m_checksum->setObjectName(QStringLiteral("checksum"));
    m_checksum->setCheckable(true);
    // Set before the connect below, so restoring the saved state does not fire the handler and
    // save again.
    m_checksum->setChecked(m_options.checksum);
    connect(m_checksum, &QAction::toggled, this, [this](bool on) {
        m_options.checksum = on;
        save_options(m_options);
    });

    // Created without text, since the label depends on the address; show_listen_address fills it
    // in.
    m_listen = m_menu->addAction(QString());
    m_listen->setObjectName(QStringLiteral("listenOn"));
    connect(m_listen, &QAction::triggered, this, &OptionsMenu::ask_listen_address);
    show_listen_address();

    m_announce = m_menu->addAction(text("&Announce a Server on the local network"));
    m_announce->setObjectName(QStringLiteral("announce"));
    m_announce->setCheckable(true);
    m_announce->setChecked(m_options.announce);
    connect(m_announce, &QAction::toggled, this, [this](bool on) {
        m_options.announce = on;
        save_options(m_options);
    });

    m_keep = m_menu->addAction(text("&Keep listening after a transfer"));
    m_keep->setObjectName(QStringLiteral("keepListening"));
    m_keep->setCheckable(true);
    m_keep->setChecked(m_options.keep_listening);
    connect(m_keep, &QAction::toggled, this, [this](bool on) {
        m_options.keep_listening = on;
        save_options(m_options);
    });
}

// Disables the actions rather than the menu, which can still be opened to read the choices.
void OptionsMenu::set_enabled(bool enabled) {
    m_checksum->setEnabled(enabled);
    m_listen->setEnabled(enabled);
    m_announce->setEnabled(enabled);
    m_keep->setEnabled(enabled);
}

void OptionsMenu::ask_listen_address() {
    bool ok = false;
    const QString address =
        QInputDialog::getText(m_window, text("Listen on"),
                              text("The address a Server listens on (empty: every address):"),
                              QLineEdit::Normal, m_options.listen_on, &ok);
    // Cancel also returns an empty string, which would otherwise read as "every address"; only ok
    // tells the two apart.
    if (!ok)
        return;
    // An entry of blanks alone becomes empty and so means every address.
    m_options.listen_on = address.trimmed();
    save_options(m_options);
    show_listen_address();
}

// The menu says where a Server listens without being opened.
void OptionsMenu::show_listen_address() {
    m_listen->setText(m_options.listen_on.isEmpty()
                          ? text("&Listen on: every address\u2026")
                          : text("&Listen on: %1\u2026").arg(m_options.listen_on));
}
