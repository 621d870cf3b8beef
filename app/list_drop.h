// SPDX-License-Identifier: MIT
// Files and folders dropped from a file manager onto the list.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <functional>

class QMimeData;

// Watches a view's viewport for drops of local files and hands their paths on; every other
// drag goes to the view as before.
class ListDrop : public QObject {
    Q_OBJECT

  public:
    using Append = std::function<void(const QStringList& paths)>;
    ListDrop(QWidget* viewport, Append append);

    // The local paths a drag carries, in its order; empty when there are none.
    static QStringList local_paths(const QMimeData* data);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    Append m_append;
};
