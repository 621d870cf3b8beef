// SPDX-License-Identifier: MIT
#include "app/list_sizes.h"

#include "app/connection.h"
#include "engine/engine.h"

#include <QtCore/QAbstractItemModel>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QStyle>

#include <iterator>

namespace {

QString text(const char* source) {
    return QCoreApplication::translate("ferrik", source);
}

// A fixed locale, so the separators don't follow the system's: 1234567 is written "1,234,567" and
// one and a half "1.5".
QLocale numbers() {
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

// An incomplete count is a lower bound and gets a "+". It also takes the plural: one file found so
// far reads "1+ files", not "1 file".
QString files_text(qint64 files, bool complete) {
    const QString count = numbers().toString(files) + (complete ? QString() : QStringLiteral("+"));
    return files == 1 && complete ? text("1 file") : text("%1 files").arg(count);
}

constexpr int kPollMs = 100;

} // namespace

// The Folder comes in as a function, so a relative row is resolved against what the field holds at
// the time of asking, not at construction.
ListSizes::ListSizes(QListView* view, QAbstractItemModel* model, std::function<QString()> folder)
    : QObject(view), m_model(model), m_folder(std::move(folder)) {
    m_poll = new QTimer(this);
    m_poll->setInterval(kPollMs);
    connect(m_poll, &QTimer::timeout, this, &ListSizes::poll);
    // A row gets its text after it is inserted: only the rows that changed are looked at, so
    // that a long list added row by row costs no more than the rows.
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& top, const QModelIndex& bottom) {
                look_at_rows(top.row(), bottom.row());
            });
    // A removed row's path may still be named by another row, so sync compares the entries with
    // all the rows left instead of dropping one by its number.
    connect(model, &QAbstractItemModel::rowsRemoved, this, &ListSizes::sync);
    connect(model, &QAbstractItemModel::modelReset, this, &ListSizes::sync);
    // The sizes are painted by the delegate and aren't in the model, so the view must be told to
    // redraw when they change.
    connect(this, &ListSizes::changed, view->viewport(), qOverload<>(&QWidget::update));
    // The program never destroys its window: a count still under way ends with the event loop,
    // before the process goes.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        m_poll->stop();
        m_count.reset();
        m_counted.clear();
        m_queue.clear();
    });
    // The view does not take ownership of a delegate set on it; being its parent is what frees it.
    view->setItemDelegate(new ListRowDelegate(this, view));
}

ListSizes::~ListSizes() = default;

// Steps of 1024: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". The largest qint64 comes to about
// 8 EB, so the last unit is enough.
QString ListSizes::bytes_text(qint64 bytes) {
    if (bytes < 1024)
        return bytes == 1 ? text("1 byte") : text("%1 bytes").arg(bytes);
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit + 1 < int(std::size(units))) {
        value /= 1024.0;
        ++unit;
    }
    return numbers().toString(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

// Gives the key used in m_entries. "photos/" and "photos" give the same key, so rows naming one
// item share one entry and one count.
QString ListSizes::resolved(const QString& row) const {
    // A folder's trailing slash names the folder itself.
    QString path = QDir::cleanPath(row);
    // An empty Folder makes QDir stand for the current directory.
    if (QDir::isRelativePath(path))
        path = QDir::cleanPath(QDir(m_folder ? m_folder() : QString()).absoluteFilePath(path));
    return path;
}

QStringList ListSizes::rows() const {
    QStringList result;
    for (int row = 0; row < m_model->rowCount(); ++row)
        result << m_model->index(row, 0).data(Qt::DisplayRole).toString();
    return result;
}

// Brings one entry up to date from the disk. A file is finished here; a folder is only queued, so
// the caller must call start_next() afterwards.
void ListSizes::look(const QString& path, Entry& entry) {
    const QFileInfo info(path);
    if (!info.exists()) {
        // Starting from a blank entry drops the figures of an item that has gone, which
        // totals_texts would otherwise still add.
        entry = Entry();
        entry.state = Entry::Missing;
        return;
    }
    if (info.isDir()) {
        entry.folder = true;
        // A folder with a finished count keeps it. To have it counted again, refresh first sets it
        // back to Counting.
        if (entry.state != Entry::Known) {
            entry.state = Entry::Counting;
            // Neither a waiting folder nor the one being counted is queued again, however often
            // look() is called for it.
            if (!m_queue.contains(path) && m_counted != path)
                m_queue << path;
        }
        return;
    }
    entry.state = Entry::Known;
    entry.folder = false;
    entry.files = 1;
    entry.bytes = info.size();
    entry.complete = true;
}

// Handles new texts only. When a row is edited, the entry for its former text stays until the next
// sync; the totals go by the rows, so it isn't added to them.
void ListSizes::look_at_rows(int first, int last) {
    for (int row = first; row <= last; ++row) {
        const QString text = m_model->index(row, 0).data(Qt::DisplayRole).toString();
        if (text.isEmpty())
            continue;
        const QString path = resolved(text);
        // contains() must come first, since operator[] creates the entry.
        if (!m_entries.contains(path))
            look(path, m_entries[path]);
    }
    start_next();
    emit changed();
}

// Makes m_entries match the rows: adds what is new, then drops what no row names any more.
void ListSizes::sync() {
    QSet<QString> present;
    for (const QString& row : rows()) {
        if (row.isEmpty())
            continue;
        const QString path = resolved(row);
        present.insert(path);
        if (!m_entries.contains(path))
            look(path, m_entries[path]);
    }
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (present.contains(it.key())) {
            ++it;
            continue;
        }
        // The path leaves the queue and the running count before its entry is erased, because
        // it.key() belongs to that entry.
        m_queue.removeAll(it.key());
        if (m_counted == it.key()) {
            // Also frees the single counting slot, so that start_next() below can take the next
            // folder.
            m_count.reset();
            m_counted.clear();
        }
        it = m_entries.erase(it);
    }
    start_next();
    emit changed();
}

void ListSizes::refresh(bool recount) {
    // The Folder may have changed, and with it what a relative row names.
    sync();
    // Files are read from the disk again each time. Folders with a finished count are counted
    // again only when recount is set.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (recount && it->folder && it->state == Entry::Known)
            it->state = Entry::Counting;
        look(it.key(), it.value());
    }
    start_next();
    emit changed();
}

// Runs one folder count at a time. While one is running this only keeps the timer going; poll()
// calls here again when it ends.
void ListSizes::start_next() {
    if (m_count) {
        m_poll->start();
        return;
    }
    while (!m_queue.isEmpty()) {
        const QString path = m_queue.takeFirst();
        // A queued folder may have gone, or become a file, since it was queued.
        if (!m_entries.contains(path) || m_entries[path].state != Entry::Counting)
            continue;
        m_counted = path;
        m_count = std::make_unique<engine::ItemCount>(engine_bytes(path));
        m_poll->start();
        return;
    }
    // Nothing left to count, so the timer doesn't wake an idle window.
    m_poll->stop();
}

// The count is asked from the timer on this object's own thread, so the entries are changed
// without a lock.
void ListSizes::poll() {
    if (!m_count || !m_count->finished())
        return;
    auto it = m_entries.find(m_counted);
    // If the item went missing or turned into a file during the count, look() has already set the
    // entry and the result is dropped.
    if (it != m_entries.end() && it->state == Entry::Counting) {
        it->state = Entry::Known;
        it->files = m_count->files();
        it->bytes = m_count->bytes();
        it->complete = m_count->complete();
    }
    // Must come before start_next(), which starts nothing while m_count is set.
    m_count.reset();
    m_counted.clear();
    start_next();
    emit changed();
}

// True for folders still waiting in the queue as well as for the one being counted.
bool ListSizes::counting() const {
    for (const Entry& entry : m_entries)
        if (entry.state == Entry::Counting)
            return true;
    return false;
}

QString ListSizes::size_text(const QString& row) const {
    if (row.isEmpty())
        return QString();
    const auto it = m_entries.constFind(resolved(row));
    // No entry gives an empty text, on which the delegate paints the row in the ordinary way.
    if (it == m_entries.constEnd())
        return QString();
    switch (it->state) {
    case Entry::Missing:
        return text("missing");
    case Entry::Counting:
        return text("counting\u2026");
    case Entry::Known:
        break;
    }
    if (!it->folder)
        return bytes_text(it->bytes);
    return files_text(it->files, it->complete) + QStringLiteral(", ") + bytes_text(it->bytes);
}

// Gives the same totals from the longest wording to the shortest. Two files of 1024 and 512 bytes
// give "2 items, 2 files, 1.5 KB", then "2 items, 1.5 KB", then "2 items". An empty list gives no
// texts.
QStringList ListSizes::totals_texts() const {
    const QStringList all = rows();
    if (all.isEmpty())
        return {};
    qint64 files = 0, bytes = 0, missing = 0;
    bool complete = true, counting = false;
    // Goes by rows, not entries: an item listed twice is added twice.
    for (const QString& row : all) {
        const auto it = m_entries.constFind(resolved(row));
        if (it == m_entries.constEnd())
            continue;
        if (it->state == Entry::Missing)
            ++missing;
        else if (it->state == Entry::Counting)
            counting = true;
        files += it->files;
        bytes += it->bytes;
        // One incomplete folder is enough to put the "+" on the whole number of files.
        complete = complete && it->complete;
    }
    const qsizetype count = all.size();
    QString items = count == 1 ? text("1 item") : text("%1 items").arg(numbers().toString(count));
    if (missing > 0)
        items += text(" (%1 missing)").arg(numbers().toString(missing));
    // The sums are still partial here, so neither wording shows them.
    if (counting)
        return {items + text(", counting\u2026"), items};
    return {items + QStringLiteral(", ") + files_text(files, complete) + QStringLiteral(", ") +
                bytes_text(bytes),
            items + QStringLiteral(", ") + bytes_text(bytes), items};
}

ListRowDelegate::ListRowDelegate(const ListSizes* sizes, QObject* parent)
    : QStyledItemDelegate(parent), m_sizes(sizes) {}

// Draws the row in two parts: the style paints all but the text, then the path goes on the left
// and the size on the right.
void ListRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString size = m_sizes->size_text(opt.text);
    if (size.isEmpty()) {
        // Gets the untouched option, since the base class fills in its own copy.
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QString row = opt.text;
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // The background, the selection and the focus of the whole row, without its text.
    opt.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget)
                           .adjusted(3, 0, -3, 0); // the style's own text margin
    const QFontMetrics metrics(opt.font);
    const int size_width = metrics.horizontalAdvance(size);
    const int gap = metrics.horizontalAdvance(QLatin1Char(' ')) * 2;
    const bool selected = opt.state & QStyle::State_Selected;
    // Disabled is tested first, so a disabled row looks so even in an active window.
    const QPalette::ColorGroup group = !(opt.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (opt.state & QStyle::State_Active) ? QPalette::Normal
                                                                            : QPalette::Inactive;
    // The view uses the same painter for the other rows, so font and pen must be put back.
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(
        opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    QRect text_area = area;
    // The size keeps its full width and the path gets the rest: with a right edge of 299, a size
    // 60 wide and a gap of 8, the path ends at 231.
    text_area.setRight(area.right() - size_width - gap);
    // Cut in the middle, so that a long path still shows its start and the file's name.
    painter->drawText(text_area, Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(row, Qt::ElideMiddle, text_area.width()));
    // The paler colour is meant for the plain background; on a selected row the size keeps the
    // highlighted text's pen.
    if (!selected)
        painter->setPen(opt.palette.color(group, QPalette::PlaceholderText));
    painter->drawText(area, Qt::AlignRight | Qt::AlignVCenter, size);
    painter->restore();
}
