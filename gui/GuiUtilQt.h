// The utility module's functions that work on widgets and the screen.
#pragma once

#include "GuiUtil.h"

#include <QFont>
#include <QRect>

class QWidget;

// The form font: IPAGothic 9 pt, named explicitly (the Japanese glyphs and the
// layout's dialog units both come from it).
QFont FormFont();

// Sets the layout factors from the window's logical dots per inch and the
// dialog units of its font: a horizontal unit is a quarter of the average
// advance of "A"-"Z" and "a"-"z", a vertical one an eighth of the font's
// pixel size. 0, or -1 when they cannot be read (the factors keep their
// values).
int InitDpiScale(QWidget* window);

// A rectangle in dialog units of the window's font, in pixels.
QRect DialogRectToPixels(const QWidget* window, int x, int y, int w, int h);

// Moves the child by (dx, dy) in its parent without resizing it.
void MoveChildBy(QWidget* parent, int dx, int dy, QWidget* child);
// Resizes the child by (dx, dy) without moving it.
void ResizeChildBy(QWidget* parent, int dx, int dy, QWidget* child);

// The primary screen's available geometry, and its installation as the
// usable screen size of FitRectToScreen and PlaceRectAt.
GuiSize PrimaryScreenUsableSize();
void InstallScreenSizeFunc();
