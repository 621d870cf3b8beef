// SPDX-License-Identifier: MIT
// Status texts cut to the label's width.
#pragma once

#include <QtCore/QString>

class QFontMetrics;

// The text as it fits the width: a progress text keeps its figures and loses the middle of
// its file name; any other text loses its middle.
QString elide_status(const QString& text, const QFontMetrics& metrics, int width);
