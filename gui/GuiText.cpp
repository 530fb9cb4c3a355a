#include "GuiText.h"

QString LocalToQString(std::string_view local) {
  return QString::fromStdString(LocalToUtf8(local));
}

int QStringToLocal(const QString& text, std::string* local, int maxBytes, QString* noForm) {
  std::string bad;
  const int rc = Utf8ToLocal(text.toStdString(), local, maxBytes, &bad);
  if (rc == kLocalTextNoForm && noForm != nullptr) *noForm = QString::fromStdString(bad);
  return rc;
}
