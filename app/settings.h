// SPDX-License-Identifier: MIT
// The fields that a restart keeps: Address, Port, Folder, Limit and the role; and the choices
// of the Options menu.
#pragma once

#include <QtCore/QString>

class Ui_ferrik;

struct WindowOptions {
    bool checksum = false;
    QString listen_on;           // empty: every address
    bool announce = true;        // a Server announces itself on the local network while it waits
    bool keep_listening = false; // a Server stays for the next transfer
};

// Over the first run's values; a field never saved keeps its value.
void restore_fields(Ui_ferrik& ui);
void save_fields(const Ui_ferrik& ui);

// Saved as they are chosen, so they hold whatever ends the program.
WindowOptions restore_options();
void save_options(const WindowOptions& options);
