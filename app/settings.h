// SPDX-License-Identifier: MIT
// The fields that a restart keeps: Address, Port, Folder, Limit and the role.
#pragma once

class Ui_ferrik;

// Over the first run's values; a field never saved keeps its value.
void restore_fields(Ui_ferrik& ui);
void save_fields(const Ui_ferrik& ui);
