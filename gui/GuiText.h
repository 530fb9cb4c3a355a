// The text boundary between the window (QString) and the engine and
// libraries (local text, CP932). Paths are never converted: they go through
// QString::fromUtf8 / toUtf8 as the file system's own bytes.
#pragma once

#include "LocalText.h"

#include <QString>

#include <string>
#include <string_view>

// Local text for display; a byte that is not CP932 shows as U+30FB.
QString LocalToQString(std::string_view local);

// Text typed in the window to local text: 0, kLocalTextNoForm when a
// character has no CP932 form (*noForm names it), kLocalTextTooLong when the
// local bytes exceed maxBytes (not checked when negative). *local is set only
// on success.
int QStringToLocal(const QString& text, std::string* local, int maxBytes = -1,
                   QString* noForm = nullptr);
