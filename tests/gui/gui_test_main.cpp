// Main of the window tests: the QApplication comes first, on the offscreen
// platform with one 1920 x 1080 screen at 96 dpi (CTest sets the same).
#include <QApplication>

#include <gtest/gtest.h>

#include "GuiTestUtil.h"

namespace {

// A test may leave a look for a dialog or menu that never came; it ends with
// the test, not with the process.
class EndLooksAfterEachTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { EndPendingLooks(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + PELMORA_OFFSCREEN_CONFIG);
  }
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndLooksAfterEachTest);
  return RUN_ALL_TESTS();
}
