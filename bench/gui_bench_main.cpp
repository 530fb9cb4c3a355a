// Main of the window benchmarks: the QApplication comes first, on the
// offscreen platform with the tests' screen. A box (a failed start, say) is
// written out and answered, never waited on.
#include <QApplication>

#include <benchmark/benchmark.h>

#include "MsgBox.h"

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + PELMORA_OFFSCREEN_CONFIG);
  }
  qputenv(kBoxToStderrVariable, "1");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
