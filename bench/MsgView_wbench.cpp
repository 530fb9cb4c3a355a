// The message tree pane, shown offscreen: FillTree on tables filled to the
// default capacities (512 messages, 10,240 item records) and to ten times
// those, and the GUI thread's stall per Send from the tree (S1F1 W to a
// library endpoint on 127.0.0.1, the engine started as host).
#include "../tests/support/CommEndpoint.h"
#include "../tests/support/FreePort.h"
#include "../tests/support/TempDir.h"
#include "MainFrm.h"
#include "MainView.h"
#include "MsgView.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTreeWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Tables as the engine fills them: per message one list holding
// recordsPerMessage - 1 U4 items of one value each.
class Tables {
 public:
  // Each vector gets its final size here and is never resized, because info_ and the item records
  // keep raw pointers into them. items_ must stay declared before values_, whose size is computed
  // from it: members are initialised in declaration order, whatever the order of this list.
  Tables(int messages, int recordsPerMessage)
      : names_(static_cast<std::size_t>(messages)),
        flags_(static_cast<std::size_t>(messages), 1),
        sf_(static_cast<std::size_t>(messages)),
        first_(static_cast<std::size_t>(messages)),
        counts_(static_cast<std::size_t>(messages), recordsPerMessage),
        items_(static_cast<std::size_t>(messages) * recordsPerMessage),
        values_(items_.size() * 5, 0) {
    info_.messageCount = info_.messageCapacity = messages;
    info_.itemCount = info_.itemCapacity = static_cast<int32_t>(items_.size());
    for (int m = 0; m < messages; ++m) {
      // Function numbers run from 1 to 255 before the stream goes up, so none is 0 and no name
      // repeats: m = 0 gives S1F1, 254 gives S1F255, 255 gives S2F1 and 511 gives S3F2.
      std::snprintf(names_[static_cast<std::size_t>(m)].data(), kZRSAppNameSize, "S%dF%d", 1 + m / 255, 1 + m % 255);
      // Stream in the high byte, function in the low one, matching the name: S3F2 is 0x0302.
      sf_[static_cast<std::size_t>(m)] = ((1 + m / 255) << 8) | (1 + m % 255);
      // The records of a message lie side by side in items_; with 20 per message, message 2 starts
      // at record 40.
      first_[static_cast<std::size_t>(m)] = m * recordsPerMessage;
      for (int p = 0; p < recordsPerMessage; ++p) {
        const std::size_t i = static_cast<std::size_t>(m) * recordsPerMessage + p;
        ItemRecord& r = items_[i];
        if (p == 0) {
          std::strcpy(r.name, "LIST");
          // The list counts its children, not itself: 19 of 20 records. The bounds below leave its
          // length open, while each U4 item is fixed at one value.
          r.count = recordsPerMessage - 1;
          r.minimumCount = 0;
          r.maximumCount = 0x7FFFFFFF;
          continue;
        }
        std::snprintf(r.name, sizeof r.name, "SVID:%d", p);
        r.depth = 1;
        // Octal, as SECS-II writes its format codes: 054 is U4.
        r.format = 054;
        r.elementSize = 4;
        r.count = r.minimumCount = r.maximumCount = 1;
        // Each record has its own five-byte slot, of which the value fills the first four; the
        // last stays 0. Record 1 of message 2 is i = 41, so its slot starts at byte 205 and holds
        // the number 41.
        r.value = &values_[i * 5];
        const uint32_t v = static_cast<uint32_t>(i);
        std::memcpy(r.value, &v, 4);
      }
    }
    info_.messageNames = reinterpret_cast<char(*)[kZRSAppNameSize]>(names_.data());
    info_.messageFlags = flags_.data();
    info_.messageSf = sf_.data();
    info_.firstItem = first_.data();
    info_.itemRecordCount = counts_.data();
    info_.items = items_.data();
  }
  // A copy of this structure still points into the vectors here, so the Tables object must outlive
  // each use of the copy.
  const SimInfo& info() const { return info_; }

 private:
  SimInfo info_{};
  std::vector<std::array<char, kZRSAppNameSize>> names_;
  std::vector<int32_t> flags_, sf_, first_, counts_;
  std::vector<ItemRecord> items_;
  std::vector<uint8_t> values_;
};

void BM_FillTree(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const int records = static_cast<int>(state.range(1));
  // The second argument is the total of records, so both sizes give 20 per message: 10240 / 512
  // and 102400 / 5120. Only the number of messages grows.
  Tables tables(messages, records / messages);
  // The global is lent to the benchmark and put back at the end, before tables and the storage it
  // points to are destroyed.
  const SimInfo saved = g_simInfo;
  g_simInfo = tables.info();
  g_dwSetup = SETUP_HOST;
  CMsgView pane;
  pane.SetSource(WindowMsgViewSource());
  pane.resize(600, 400);
  pane.show();
  // Serves the events of the first showing now, so that they do not count in the first iteration.
  QCoreApplication::processEvents();
  for (auto _ : state) {
    pane.FillTree();
    // The tree lays itself out once shown: part of the cost.
    QCoreApplication::processEvents();
  }
  // One root per message; a shorter tree would give a time for less work than the counters claim.
  if (pane.Tree()->topLevelItemCount() != messages) state.SkipWithError("roots missing");
  state.counters["records"] = static_cast<double>(records);
  state.SetItemsProcessed(state.iterations() * records);
  pane.Tree()->clear();
  g_simInfo = saved;
}
// Wall-clock time decides the iteration count and the items per second.
BENCHMARK(BM_FillTree)->Args({512, 10240})->Args({5120, 102400})->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine as active host on an endpoint that answers every primary.
class HostEngine {
 public:
  // Each step that fails returns early and leaves selected_ false, so a caller learns of it from
  // ready() alone.
  HostEngine() : dir_(pelmora_test::makeTempDir("pelmora-msgview-bench")) {
    if (dir_.empty()) return;
    // A free port can be taken by another program before the endpoint opens it, hence up to five
    // tries, each with a new port and endpoint. port_ stays 0 until one succeeds.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int p = freePort();
      // The temporary stream closes at the end of the statement, so the file is complete when the
      // endpoint reads it.
      std::ofstream(dir_ / "peer.ini") << "[EQUIP]\nSECSMODE=0x15\nPORT=" << p << "\nDEVID=1\nTRCDIR="
                                       << (dir_ / "trace").string() << "\nQUEDIR=" << dir_.string() << "\n";
      peer_ = std::make_unique<e2e::Endpoint>();
      if (peer_->open((dir_ / "peer.ini").string(), "EQUIP", e2e::echoResponder) == 0) {
        port_ = p;
      } else {
        peer_.reset();
      }
    }
    if (port_ == 0) return;
    std::ofstream(dir_ / "zrs.ini") << "[HOST]\nSECSMODE=0x441\nHOST=127.0.0.1\nPORT=" << port_
                                    << "\nDEVID=1\nT3=5\nTRCDIR=" << (dir_ / "trace").string()
                                    << "\nQUEDIR=" << dir_.string() << "\n";
    std::ofstream(dir_ / "defs.sml") << "S1F1 H W\nS1F2 E\n<L[0]>\n";
    int32_t detail = 0;
    g_dwSetup = SETUP_HOST;
    started_ = ZRSAppInit(SETUP_HOST, &detail, (dir_ / "zrs.ini").c_str(), (dir_ / "defs.sml").c_str(), "", nullptr,
                          0, &g_simInfo, nullptr, nullptr) == 0;
    if (!started_) return;
    // One deadline of 20 seconds covers all three waits below, not 20 seconds each.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && ZRSAppConnect(0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (Clock::now() < deadline && ZRSAppGetStatus() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Selecting needs the connection, so it comes after status 1 is reached; status 3 means
    // selected.
    ZRSAppSelect(0);
    while (Clock::now() < deadline && ZRSAppGetStatus() != 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    selected_ = ZRSAppGetStatus() == 3;
  }
  ~HostEngine() {
    if (started_) {
      // The stop only begins the closing. The engine must be closed before its peer goes and the
      // directory with its files is removed, so the loop waits, a minute at most.
      ZRSAppStop(kZRSAppStopQuiet, &g_simInfo);
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < deadline && ZRSAppGetStopState(0) != kZRSAppStopClosed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    peer_.reset();
    pelmora_test::removeTempDir(dir_);
  }
  HostEngine(const HostEngine&) = delete;
  HostEngine& operator=(const HostEngine&) = delete;

  bool ready() const { return selected_; }
  // Valid only when ready() is true; after a failed start peer_ can be null.
  e2e::Endpoint& peer() { return *peer_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<e2e::Endpoint> peer_;
  int port_ = 0;
  bool started_ = false;
  bool selected_ = false;
};

// One Send from the tree (a double click on the root of S1F1): the time the
// GUI thread spends in it, then the wait for the endpoint to take the
// message, which is not counted.
void BM_SendFromTreeStall(benchmark::State& state) {
  HostEngine engine;
  if (!engine.ready()) {
    state.SkipWithError("the engine did not connect");
    return;
  }
  // No main window runs a simulation here, so the benchmark itself sets the running state and the
  // selected connection (3) for the pane, and sets both back to idle at the end.
  g_nSimState = kSimRunning;
  g_nConnState = 3;
  CMsgView pane;
  pane.SetSource(WindowMsgViewSource());
  pane.resize(600, 400);
  pane.show();
  pane.FillTree();
  // S1F1 is the first message of defs.sml. The pointer holds only until the tree is filled again.
  QTreeWidgetItem* root = pane.Tree()->topLevelItem(0);
  pane.Tree()->setCurrentItem(root);
  std::vector<double> stalls;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The handler is called directly, without a mouse event, so the span holds its own work and no
    // event delivery.
    pane.OnNMDblclkTree();
    const auto end = Clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    stalls.push_back(seconds * 1e6);
    // Waiting here keeps at most one S1F1 under way, so sends do not pile up and lengthen the next
    // stall.
    if (!engine.peer().takeMessage(0x0101, std::chrono::seconds(10))) {
      state.SkipWithError("the endpoint took no S1F1");
      break;
    }
    QCoreApplication::processEvents();
  }
  g_nSimState = kSimIdle;
  g_nConnState = -1;
  // With no samples, size() - 1 in the lambda below would wrap round and index an empty vector.
  if (stalls.empty()) return;
  std::sort(stalls.begin(), stalls.end());
  const auto at = [&stalls](double q) {
    // With 2000 samples, 0.50 picks index 1000 and 0.99 index 1980; the cap keeps a q of 1 inside
    // the vector.
    return stalls[std::min(stalls.size() - 1, static_cast<std::size_t>(q * static_cast<double>(stalls.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = stalls.back();
}
BENCHMARK(BM_SendFromTreeStall)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
