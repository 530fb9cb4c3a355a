#include "GuiUtilQt.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>

QFont FormFont() {
  QFont font(QStringLiteral("IPAGothic"), 9);
  font.setStyleHint(QFont::TypeWriter);
  return font;
}

int InitDpiScale(QWidget* window) {
  if (window == nullptr) return -1;
  const int dpiX = window->logicalDpiX();
  const int dpiY = window->logicalDpiY();
  const QFont font = window->font();
  const QFontMetricsF metrics(font, window);
  double advance = 0;
  int letters = 0;
  for (char c = 'A'; c <= 'Z'; ++c, ++letters) advance += metrics.horizontalAdvance(QChar(c));
  for (char c = 'a'; c <= 'z'; ++c, ++letters) advance += metrics.horizontalAdvance(QChar(c));
  const double unitX = advance / letters / 4.0;
  // The pixel size, not the line height: a 9 pt font at 96 dpi is 12 pixels.
  const double pixelSize =
      font.pixelSize() > 0 ? font.pixelSize() : std::round(font.pointSizeF() * dpiY / 72.0);
  const double unitY = pixelSize / 8.0;
  return InitDpiScale(dpiX, dpiY, unitX * 1000.0, unitY * 1000.0);
}

void MoveChildBy(QWidget* parent, int dx, int dy, QWidget* child) {
  if (parent == nullptr || child == nullptr) return;
  const QPoint at = child->parentWidget() == parent ? child->pos() : child->mapTo(parent, QPoint(0, 0));
  const QPoint target = at + QPoint(dx, dy);
  child->move(child->parentWidget() == parent ? target
                                              : child->parentWidget()->mapFrom(parent, target));
}

void ResizeChildBy(QWidget* parent, int dx, int dy, QWidget* child) {
  if (parent == nullptr || child == nullptr) return;
  child->resize(child->width() + dx, child->height() + dy);
}

GuiSize PrimaryScreenUsableSize() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return GuiSize{1024, 768};
  const QRect r = screen->availableGeometry();
  return GuiSize{r.width(), r.height()};
}

void InstallScreenSizeFunc() { SetUsableScreenSizeFunc(&PrimaryScreenUsableSize); }
