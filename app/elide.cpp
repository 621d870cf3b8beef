// SPDX-License-Identifier: MIT
#include "app/elide.h"

#include <QtCore/QRegularExpression>
#include <QtGui/QFontMetrics>

// Returns a text that fits unchanged. A progress text is split after its figures, and only the
// name is elided, into the width left over. Without a match, or with too little room, the whole
// text loses its middle.
QString elide_status(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // "42%  ETA 1:05 (512.0 K/s)  name": the figures up to the name.
    static const QRegularExpression figures(QStringLiteral(R"(^\d+%  ETA [^(]* \([^)]*\)  )"));
    const QRegularExpressionMatch match = figures.match(text);
    if (match.hasMatch()) {
        const QString head = match.captured(0);
        const int room = width - metrics.horizontalAdvance(head);
        // The name must get more than four ellipses' width.
        if (room > metrics.horizontalAdvance(QStringLiteral("\u2026")) * 4)
            return head + metrics.elidedText(text.mid(head.size()), Qt::ElideMiddle, room);
    }
    return metrics.elidedText(text, Qt::ElideMiddle, width);
}
