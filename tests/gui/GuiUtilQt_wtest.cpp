// The utility module on real widgets and the offscreen screen, and the text
// boundary on QString.
#include "GuiText.h"
#include "GuiUtil.h"
#include "GuiUtilQt.h"

#include <QFontInfo>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// The scale factors are globals shared with the code under test, so they are set to 1.0 before and
// after each test; a value a test plants cannot reach the next one.
class GuiUtilQtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dDpiScaleX = 1.0;
    g_dDpiScaleY = 1.0;
    InstallScreenSizeFunc();
  }
  void TearDown() override {
    g_dDpiScaleX = 1.0;
    g_dDpiScaleY = 1.0;
  }
};

TEST_F(GuiUtilQtTest, FormFontAt96DpiScalesByOne) {
  QWidget view;
  view.setFont(FormFont());
  EXPECT_EQ(QFontInfo(view.font()).family(), "IPAGothic");
  // The factors start at a wrong value so that the 1.0 read below must have been written by
  // InitDpiScale.
  g_dDpiScaleX = 3.0;
  g_dDpiScaleY = 3.0;
  ASSERT_EQ(InitDpiScale(&view), 0);
  EXPECT_DOUBLE_EQ(g_dDpiScaleX, 1.0);
  EXPECT_DOUBLE_EQ(g_dDpiScaleY, 1.0);
}

TEST_F(GuiUtilQtTest, FontGivenInPixels) {
  // IPAGothic's letters are half as wide as the font is high at every size:
  // the factors stay 1 whatever the size.
  QWidget view;
  QFont big(QStringLiteral("IPAGothic"));
  big.setPixelSize(24);
  view.setFont(big);
  g_dDpiScaleX = 3.0;
  ASSERT_EQ(InitDpiScale(&view), 0);
  EXPECT_NEAR(g_dDpiScaleX, 1.0, 1e-9);
  EXPECT_DOUBLE_EQ(g_dDpiScaleY, 1.0);
  EXPECT_EQ(InitDpiScale(nullptr), -1);
}

TEST_F(GuiUtilQtTest, UsableScreenIsTheAvailableGeometry) {
  const GuiSize s = GetUsableScreenSize();
  EXPECT_EQ(s.cx, 1920);
  EXPECT_EQ(s.cy, 1080);
  // The rectangle is 800 wide and starts 50 left of the screen, so it is shifted right by 50 with
  // its width kept; the 3000 wide one below cannot fit and is cut.
  GuiRect r{-50, 0, 750, 614};
  FitRectToScreen(&r, nullptr);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.right, 800);
  r = GuiRect{0, 0, 3000, 614};
  FitRectToScreen(&r, nullptr);
  EXPECT_EQ(r.right, 1920);
}

TEST_F(GuiUtilQtTest, MoveAndResizeChildren) {
  QWidget parent;
  parent.resize(400, 300);
  QWidget child(&parent);
  child.setGeometry(10, 20, 100, 50);
  QWidget sibling(&parent);
  sibling.setGeometry(0, 0, 5, 5);
  MoveChildBy(&parent, 5, -10, &child);
  EXPECT_EQ(child.geometry(), QRect(15, 10, 100, 50));
  ResizeChildBy(&parent, 20, 30, &child);
  EXPECT_EQ(child.geometry(), QRect(15, 10, 120, 80));
  EXPECT_EQ(sibling.geometry(), QRect(0, 0, 5, 5));
  // A grandchild moves within its own parent.
  QWidget grand(&child);
  grand.setGeometry(1, 2, 3, 4);
  MoveChildBy(&parent, 4, 4, &grand);
  EXPECT_EQ(grand.geometry(), QRect(5, 6, 3, 4));
}

TEST(GuiText, LocalTextAndQString) {
  // The literal is split because a hex escape would otherwise take the following letter a as
  // another digit.
  EXPECT_EQ(LocalToQString("\x88\x9f" "a\x88"), QString::fromUtf8("亜a・"));
  std::string local;
  EXPECT_EQ(QStringToLocal(QString::fromUtf8("〜−"), &local), 0);
  EXPECT_EQ(local, "\x81\x60\x81\x7c");
  QString bad;
  // The preset text must survive both failing conversions below.
  local = "old";
  EXPECT_EQ(QStringToLocal(QString::fromUtf8("abé"), &local, -1, &bad), kLocalTextNoForm);
  EXPECT_EQ(bad, QString::fromUtf8("é"));
  EXPECT_EQ(QStringToLocal(QString::fromUtf8("x😀"), &local, -1, &bad), kLocalTextNoForm);
  EXPECT_EQ(bad, QString::fromUtf8("😀"));
  EXPECT_EQ(local, "old");
  // Two double-byte characters need four local bytes, one more than the limit.
  EXPECT_EQ(QStringToLocal(QString::fromUtf8("亜亜"), &local, 3), kLocalTextTooLong);
}

}  // namespace
