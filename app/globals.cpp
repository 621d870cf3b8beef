// SPDX-License-Identifier: MIT
#include "app/globals.h"

// All three start null; set_status drops its text while g_status_label is.
thread* g_worker = nullptr;
ferrik* g_main_window = nullptr;
QLabel* g_status_label = nullptr;
