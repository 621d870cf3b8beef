// SPDX-License-Identifier: MIT
// The window's Options menu: how files are compared, and where a Server listens.
#pragma once

#include <QtCore/QObject>

#include "app/settings.h"

class QAction;
class QMainWindow;
class QMenu;

class OptionsMenu : public QObject {
    Q_OBJECT

  public:
    // Puts the menu into the window's menu bar, with the choices the settings keep.
    explicit OptionsMenu(QMainWindow* window);

    const WindowOptions& options() const { return m_options; }
    // Off while a transfer runs: like the fields, the menu then says what it was started with.
    void set_enabled(bool enabled);

    QAction* checksum_action() const { return m_checksum; }
    QAction* listen_action() const { return m_listen; }
    QAction* announce_action() const { return m_announce; }
    QAction* keep_action() const { return m_keep; }

  private:
    void ask_listen_address();
    void show_listen_address();

    QMainWindow* m_window;
    QMenu* m_menu;
    QAction* m_checksum;
    QAction* m_listen;
    QAction* m_announce;
    QAction* m_keep;
    WindowOptions m_options;
};
