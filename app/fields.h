// SPDX-License-Identifier: MIT
// The window's fields as a transfer and the choosers take them.
#pragma once

#include <QtCore/QString>

class QWidget;
class Ui_ferrik;

// What the Address field holds until an address is typed: shown selected, never saved, and
// no address to connect to.
QString address_prompt();

// Refuses, with an error box, a Folder that cannot be entered, a Port that is not a whole
// number from 1 to 65535 and a Limit that is not a number of 0 or more, or one whose rate is
// above 0 but below one byte a second or beyond the engine's float. Empty fields are the
// current directory, the default port and no limit.
bool fields_acceptable(QWidget* parent, const Ui_ferrik& ui);

// Refuses, with an error box, a code (not empty) that is too easy to guess.
bool code_acceptable(QWidget* parent, const QString& code);

// Where the choosers open: the Folder field's folder, or the current directory when it names
// none.
QString chooser_start(const Ui_ferrik& ui);
