// The trace pane, shown offscreen: display lines of 80 characters handed in
// from a second thread with trimming under way, the repaints (batches) they
// cost, and one 1,000-line trim.
#include "GuiUtil.h"
#include "TrcView.h"

#include <QApplication>
#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::string Line(int i) {
  std::string text = "<123456.789 SEND    " + std::to_string(i) + " ";
  text.resize(78, 'x');
  return text + "\r\n";
}

// Lines per second from a second thread into a shown pane.
void BM_TraceLinesFromThread(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  int64_t batches = 0;
  for (auto _ : state) {
    CTrcView pane;
    pane.resize(600, 400);
    pane.show();
    const int64_t before = pane.List()->BatchCount();
    std::atomic<bool> done{false};
    std::thread writer([&]() {
      for (int i = 0; i < lines; ++i) pane.OnAppTrace(Line(i).c_str());
      done = true;
    });
    while (!done.load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    writer.join();
    pane.Flush();
    batches += pane.List()->BatchCount() - before;
    if (pane.LineCount() > 10000) state.SkipWithError("not trimmed");
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["repaints_per_10000_lines"] =
      benchmark::Counter(static_cast<double>(batches) * 10000.0 /
                         (static_cast<double>(state.iterations()) * lines));
}
BENCHMARK(BM_TraceLinesFromThread)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One trim: the 10,001st line deletes 1,000 lines of 80 characters.
void BM_TraceTrimOneBlock(benchmark::State& state) {
  CTrcView pane;
  pane.resize(600, 400);
  pane.show();
  std::vector<QString> fill;
  for (int i = 0; i < 10000; ++i) fill.push_back(TraceDisplayText(Line(i)));
  const QString extra = TraceDisplayText(Line(10000));
  for (auto _ : state) {
    state.PauseTiming();
    pane.ClearTrace();
    pane.List()->AddTexts(fill);
    state.ResumeTiming();
    pane.List()->AddText(extra);
  }
}
BENCHMARK(BM_TraceTrimOneBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
