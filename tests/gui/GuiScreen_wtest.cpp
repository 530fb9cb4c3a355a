// The test platform itself: the screen the window tests rely on.
#include "GuiUtilQt.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

// Pins the primary screen's size, resolution and scale, so a platform set up differently shows up
// here.
TEST(GuiScreen, OneFullHdScreenAt96Dpi) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->geometry(), QRect(0, 0, 1920, 1080));
  EXPECT_EQ(screen->availableGeometry().width(), 1920);
  EXPECT_DOUBLE_EQ(screen->logicalDotsPerInchX(), 96.0);
  EXPECT_DOUBLE_EQ(screen->logicalDotsPerInchY(), 96.0);
  EXPECT_DOUBLE_EQ(screen->devicePixelRatio(), 1.0);
  // The widget is never shown; it must report the same resolution as the screen.
  QWidget w;
  EXPECT_EQ(w.logicalDpiX(), 96);
  EXPECT_EQ(w.logicalDpiY(), 96);
}
