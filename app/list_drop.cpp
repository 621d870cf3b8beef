// SPDX-License-Identifier: MIT
#include "app/list_drop.h"

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDropEvent>
#include <QtWidgets/QWidget>

namespace {

// A drop only ever adds rows: it must never let the file manager think its files were
// moved away and delete them.
bool choose_action(QDropEvent* event) {
    for (Qt::DropAction action : {Qt::CopyAction, Qt::LinkAction}) {
        if (event->possibleActions() & action) {
            event->setDropAction(action);
            return true;
        }
    }
    return false;
}

} // namespace

ListDrop::ListDrop(QWidget* viewport, Append append)
    : QObject(viewport), m_append(std::move(append)) {
    viewport->setAcceptDrops(true);
    viewport->installEventFilter(this);
}

QStringList ListDrop::local_paths(const QMimeData* data) {
    QStringList paths;
    if (data == nullptr || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << url.toLocalFile();
    }
    return paths;
}

bool ListDrop::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList paths = local_paths(drop->mimeData());
        if (paths.isEmpty())
            break; // not ours: the view decides, as it did before
        if (!choose_action(drop)) {
            drop->ignore();
            return true;
        }
        drop->accept();
        if (event->type() == QEvent::Drop)
            m_append(paths);
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
