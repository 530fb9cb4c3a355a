/*
 * Measures the form font's dialog units in pixels and applies them to widgets and to the shared
 * layout factors. DialogUnits does the measuring both for InitDpiScale, which hands the units to
 * the toolkit-free overload, and for DialogRectToPixels. The screen size reaches the placement
 * functions only after InstallScreenSizeFunc has run.
 */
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

namespace {

// Pixels of one horizontal and one vertical dialog unit of the window's font.
bool DialogUnits(const QWidget* window, double* unitX, double* unitY) {
  const int dpiY = window->logicalDpiY();
  const QFont font = window->font();
  const QFontMetricsF metrics(font, const_cast<QWidget*>(window));
  double advance = 0;
  int letters = 0;
  for (char c = 'A'; c <= 'Z'; ++c, ++letters) advance += metrics.horizontalAdvance(QChar(c));
  for (char c = 'a'; c <= 'z'; ++c, ++letters) advance += metrics.horizontalAdvance(QChar(c));
  *unitX = advance / letters / 4.0;
  // The pixel size, not the line height: a 9 pt font at 96 dpi is 12 pixels.
  const double pixelSize =
      font.pixelSize() > 0 ? font.pixelSize() : std::round(font.pointSizeF() * dpiY / 72.0);
  *unitY = pixelSize / 8.0;
  return *unitX > 0 && *unitY > 0;
}

}  // namespace

int InitDpiScale(QWidget* window) {
  if (window == nullptr) return -1;
  double unitX = 0;
  double unitY = 0;
  // The result needs no test here: a unit that is not positive makes the overload below return -1
  // and leave the factors alone.
  DialogUnits(window, &unitX, &unitY);
  return InitDpiScale(window->logicalDpiX(), window->logicalDpiY(), unitX * 1000.0, unitY * 1000.0);
}

QRect DialogRectToPixels(const QWidget* window, int x, int y, int w, int h) {
  double unitX = 1.5;
  double unitY = 1.5;
  if (window != nullptr && !DialogUnits(window, &unitX, &unitY)) {
    unitX = 1.5;
    unitY = 1.5;
  }
  // Both edges are rounded, not the width, so rectangles that touch in dialog units also touch in
  // pixels: x 3 and w 5 at 1.5 give 5 (from 4.5) and 12, a width of 7, where 7.5 alone would round
  // to 8.
  const int left = static_cast<int>(std::lround(x * unitX));
  const int top = static_cast<int>(std::lround(y * unitY));
  const int right = static_cast<int>(std::lround((x + w) * unitX));
  const int bottom = static_cast<int>(std::lround((y + h) * unitY));
  return QRect(left, top, right - left, bottom - top);
}

void MoveChildBy(QWidget* parent, int dx, int dy, QWidget* child) {
  if (parent == nullptr || child == nullptr) return;
  // A deeper descendant is measured in the parent's coordinates and mapped back below, as move()
  // counts from the direct parent.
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
