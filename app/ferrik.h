// SPDX-License-Identifier: MIT
// The main window: the form, and the controller's eight slots.
#pragma once

#include <QtCore/QStringList>
#include <QtWidgets/QMainWindow>

#include "engine/engine.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CodeField;
class ListSizes;
class OptionsMenu;
class OverallMeter;
class QStringListModel;
class StatusLabel;
class Ui_ferrik;

class ferrik : public QMainWindow {
    Q_OBJECT

  public:
    explicit ferrik(QWidget* parent = nullptr);
    ~ferrik() override;

    // For the worker: the list's row at index as it is at this moment, as a file-system path,
    // or nothing past the last row. Never waits for the GUI thread, which may be waiting for
    // the worker.
    std::optional<std::string> list_entry(std::size_t index) const;

    // Appends one row per path at the end of the list, skipping any the model refuses: what
    // Add does with the chosen files and a drop with the dropped ones.
    void append_paths(const QStringList& paths);
    // Paths handed in from outside (the command line, a second start): added to the list, or
    // while a Send runs held for the next transfer; the window comes forward.
    void hand_in(const QStringList& paths);

    // The title for how far a transfer is: "42% — Ferrik", "Waiting — Ferrik"; "Ferrik" idle.
    static QString title_text(bool running, bool connected, bool receiving,
                              const engine::OverallProgress* progress);

    // The form record, freed with the window; the record itself owns no widget. Public
    // because the tests reach the widgets through it.
    std::unique_ptr<Ui_ferrik> ui;
    // Beside the Address, owned by the window's form like the form's widgets.
    CodeField* code_field = nullptr;

  public slots:
    // The meta-object order numbers the slots: keep it.
    void folder();
    void server();
    void client();
    void add();
    void clear();
    void get();
    void send();
    void stop();

  private:
    bool may_start();
    void start_worker(bool receiving);
    void show_running(bool running);
    void copy_rows();
    void show_totals();
    void set_title(const engine::OverallProgress* progress);

    // No Qt parent. The program never destroys its window, so the model lives until the end;
    // a window that is destroyed (the tests make many) takes its model with it.
    std::unique_ptr<QStringListModel> m_model;
    StatusLabel* m_status = nullptr; // owned by the status bar
    OverallMeter* m_meter = nullptr; // owned by the status bar
    OptionsMenu* m_options = nullptr;
    ListSizes* m_sizes = nullptr;
    QWidget* m_protected = nullptr; // owned by the status bar
    QStringList m_handed;           // for the next transfer
    bool m_connected = false;
    bool m_totals_due = false;
    bool m_appending = false; // rows are half made: copy them once at the end
    // From a start until the window has seen the worker's end, which comes queued and may
    // come after Stop has already waited for it.
    bool m_running = false;

    // The worker's copy of the rows, kept up to date on the GUI thread from the model's
    // signals, so the worker reads the list without waiting for the GUI thread.
    mutable std::mutex m_rows_mutex;
    std::vector<std::string> m_rows;
};
