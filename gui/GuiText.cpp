/*
 * Converts text between QString and the engine's local bytes by way of UTF-8, and makes decoded
 * text displayable by swapping control characters for visible marks.
 */
#include "GuiText.h"

QString LocalToQString(std::string_view local) {
  return QString::fromStdString(LocalToUtf8(local));
}

int QStringToLocal(const QString& text, std::string* local, int maxBytes, QString* noForm) {
  std::string bad;
  const int rc = Utf8ToLocal(text.toStdString(), local, maxBytes, &bad);
  // noForm is optional and is written only for this one error code.
  if (rc == kLocalTextNoForm && noForm != nullptr) *noForm = QString::fromStdString(bad);
  return rc;
}

QString LocalDisplayText(std::string_view local, bool lineEnds) {
  const QString decoded = LocalToQString(local);
  QString out;
  out.reserve(decoded.size());
  for (qsizetype i = 0; i < decoded.size(); ++i) {
    const char16_t c = decoded[i].unicode();
    if (lineEnds && c == u'\r' && i + 1 < decoded.size() && decoded[i + 1] == u'\n') {
      out += QChar(u'\n');
      ++i;
    } else if (c < 0x20 && !(lineEnds && c == u'\t')) {
      // Tab, 0x09, becomes U+2409 here when lineEnds is false; with it true the tab is kept.
      out += QChar(static_cast<char16_t>(0x2400 + c));
    } else if (c == 0x7F) {
      out += QChar(static_cast<char16_t>(0x2421));
    } else {
      out += decoded[i];
    }
  }
  return out;
}

QString TraceDisplayText(std::string_view local) { return LocalDisplayText(local, true); }
