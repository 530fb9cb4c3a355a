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

// Local text as a line of a list shows it: a control character shows as its
// visible mark (U+2400 + code, U+2421 for DEL), so it neither breaks nor
// fakes a line. With lineEnds each CR LF ends a line ('\n') and a tab stays.
QString LocalDisplayText(std::string_view local, bool lineEnds);
// The text a trace line shows: local text decoded; each CR LF ends a line
// ('\n'); a lone CR or LF and any other control character but the tab
// shows as its visible mark, so it neither fakes a line nor is counted.
QString TraceDisplayText(std::string_view local);
