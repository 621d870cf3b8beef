// SPDX-License-Identifier: MIT
// Editing the list beyond Add and Clear: a context menu, Delete, and what the empty list
// shows.
#pragma once

#include <QtCore/QObject>

class QAction;
class QListView;
class QStringListModel;
class QWidget;
class Ui_ferrik;

class ListEditing : public QObject {
    Q_OBJECT

  public:
    // Lives as long as the view.
    ListEditing(QWidget* window, const Ui_ferrik* ui, QListView* view, QStringListModel* model);

    // The context menu's entries, in its order.
    QAction* add_files() const { return m_add_files; }
    QAction* add_folder() const { return m_add_folder; }
    QAction* remove() const { return m_remove; }
    QAction* clear() const { return m_clear; }

    static QString hint();

  signals:
    void folder_chosen(const QString& folder);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void choose_folder();
    void remove_selected();
    void update_actions();
    void paint_empty();

    QWidget* m_window;
    const Ui_ferrik* m_ui;
    QListView* m_view;
    QWidget* m_viewport;
    QStringListModel* m_model;
    QAction* m_add_files;
    QAction* m_add_folder;
    QAction* m_remove;
    QAction* m_clear;
};
