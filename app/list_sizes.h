// SPDX-License-Identifier: MIT
// What the list holds: each row's size beside its text (a folder's files and bytes counted in
// the background), the missing ones marked, and the totals of the whole list.
#pragma once

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtWidgets/QStyledItemDelegate>

#include <functional>
#include <memory>

class QAbstractItemModel;
class QListView;
class QTimer;
namespace engine {
class ItemCount;
}

class ListSizes : public QObject {
    Q_OBJECT

  public:
    // folder gives the Folder field's text, against which a relative row is looked up, as a
    // Send does.
    ListSizes(QListView* view, QAbstractItemModel* model, std::function<QString()> folder);
    ~ListSizes() override;

    // "4.2 MB", "1,204 files, 4.2 MB" for a folder, "counting…", "missing".
    QString size_text(const QString& row) const;
    // "3 items, 1,204 files, 4.2 MB"; shorter forms after it, for less room. Empty for an
    // empty list.
    QStringList totals_texts() const;
    bool counting() const;

    static QString bytes_text(qint64 bytes);

  public slots:
    // Looks at every row again: gone, back, or grown. Folders are counted anew when
    // `recount`.
    void refresh(bool recount = false);

  signals:
    void changed();

  private:
    struct Entry {
        enum State { Counting, Known, Missing } state = Counting;
        bool folder = false;
        qint64 files = 0;
        qint64 bytes = 0;
        bool complete = true;
    };

    QString resolved(const QString& row) const;
    QStringList rows() const;
    void sync();
    void look_at_rows(int first, int last);
    void look(const QString& path, Entry& entry);
    void poll();
    void start_next();

    QAbstractItemModel* m_model;
    std::function<QString()> m_folder;
    QHash<QString, Entry> m_entries; // by resolved path
    QStringList m_queue;             // folders waiting for their count
    QString m_counted;               // the folder being counted
    std::unique_ptr<engine::ItemCount> m_count;
    QTimer* m_poll;
};

// Draws a row's text with its size at the right, the text cut where both do not fit.
class ListRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    ListRowDelegate(const ListSizes* sizes, QObject* parent);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  private:
    const ListSizes* m_sizes;
};
