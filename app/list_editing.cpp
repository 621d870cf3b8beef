// SPDX-License-Identifier: MIT
#include "app/list_editing.h"

#include "app/fields.h"
#include "app/ui_ferrik.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringListModel>
#include <QtGui/QAction>
#include <QtGui/QPainter>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QListView>

#include <algorithm>

namespace {

QString text(const char* source) {
    return QCoreApplication::translate("ferrik", source);
}

} // namespace

ListEditing::ListEditing(QWidget* window, const Ui_ferrik* ui, QListView* view,
                         QStringListModel* model)
    : QObject(view), m_window(window), m_ui(ui), m_view(view), m_viewport(view->viewport()),
      m_model(model) {
    m_add_files = new QAction(text("Add files..."), this);
    m_add_folder = new QAction(text("Add folder..."), this);
    m_remove = new QAction(text("Remove"), this);
    m_clear = new QAction(text("Clear"), this);
    // Only while the list itself has the focus: in an entry being edited, Delete deletes text.
    m_remove->setShortcut(QKeySequence::Delete);
    m_remove->setShortcutContext(Qt::WidgetShortcut);
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    view->addActions({m_add_files, m_add_folder, separator, m_remove, m_clear});
    view->setContextMenuPolicy(Qt::ActionsContextMenu);

    connect(m_add_folder, &QAction::triggered, this, &ListEditing::choose_folder);
    connect(m_remove, &QAction::triggered, this, &ListEditing::remove_selected);

    connect(model, &QAbstractItemModel::rowsInserted, this, &ListEditing::update_actions);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &ListEditing::update_actions);
    connect(model, &QAbstractItemModel::modelReset, this, &ListEditing::update_actions);
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ListEditing::update_actions);
    update_actions();

    view->installEventFilter(this);
    m_viewport->installEventFilter(this);
}

QString ListEditing::hint() {
    return text("Drop files and folders here, or use Add");
}

void ListEditing::choose_folder() {
    const QString dir = QFileDialog::getExistingDirectory(
        m_window, text("Add a folder ..."), chooser_start(*m_ui), QFileDialog::ShowDirsOnly);
    if (!dir.isEmpty())
        emit folder_chosen(dir);
}

void ListEditing::remove_selected() {
    QList<int> rows;
    for (const QModelIndex& index : m_view->selectionModel()->selectedIndexes())
        rows << index.row();
    // From the bottom up, so the rows still to go keep their numbers.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int row : rows)
        m_model->removeRows(row, 1);
}

void ListEditing::update_actions() {
    m_remove->setEnabled(m_view->selectionModel()->hasSelection());
    m_clear->setEnabled(m_model->rowCount() > 0);
}

bool ListEditing::eventFilter(QObject* watched, QEvent* event) {
    // Also called while the view is being destroyed, after the model has gone: only the
    // pointers kept here, and the event's type first.
    const QEvent::Type type = event->type();
    if ((type == QEvent::FocusIn || type == QEvent::FocusOut) && watched == m_view)
        m_viewport->update();
    // Drawn first: the view itself draws nothing over an empty list.
    if (type == QEvent::Paint && watched == m_viewport && m_model->rowCount() == 0)
        paint_empty();
    return QObject::eventFilter(watched, event);
}

// The hint says what the empty list is for; the frame shows that keys reach it, which an
// empty view otherwise never shows.
void ListEditing::paint_empty() {
    QWidget* viewport = m_viewport;
    QPainter painter(viewport);
    const QRect area = viewport->rect().adjusted(8, 8, -8, -8);
    painter.setPen(viewport->palette().color(QPalette::PlaceholderText));
    painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, hint());
    if (m_view->hasFocus()) {
        // Drawn here rather than by the style, which draws a focus frame only around an item
        // or after keyboard navigation.
        painter.setPen(QPen(viewport->palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(viewport->rect().adjusted(1, 1, -1, -1));
    }
}
