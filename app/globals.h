// SPDX-License-Identifier: MIT
// The objects that live for the whole run. Plain non-owning pointers, each
// written once on the GUI thread before any transfer can start and never reset while the
// program runs, so the worker may read them without a lock; what they point to stays the
// GUI thread's, except the worker object itself. (A window that is destroyed, which only
// the tests do, takes its label back out of g_status_label.)
#pragma once

class QLabel;
class ferrik;
class thread;

extern thread* g_worker;       // set by main before the window exists
extern ferrik* g_main_window;  // set by main once the window's constructor has returned
extern QLabel* g_status_label; // set by the window's constructor
