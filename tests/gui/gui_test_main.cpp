// Main of the window tests: the QApplication comes first, on the offscreen
// platform with one 1920 x 1080 screen at 96 dpi (CTest sets the same).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + PELMORA_OFFSCREEN_CONFIG);
  }
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
