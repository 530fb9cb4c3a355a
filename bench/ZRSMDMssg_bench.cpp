// Load time of a message-definition file that fills a table at its default
// capacities: 512 messages with 10,240 message items, 1,002 item
// definitions and most of the 65,536-byte value pool; once as SML, once as
// CSV.
#include "ZRSLib.h"
#include "ZRSMDMssg.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "TempDir.h"

namespace {

constexpr int kMessages = kMDDefaultMssgs;
// With 10,240 items over 512 messages this is 20: one list and 19 elements. The division must
// leave no remainder, or the item count that load() checks for cannot be reached.
constexpr int kItemsPerMessage = kMDDefaultMItems / kMDDefaultMssgs;  // the list and its elements
constexpr int kNames = 1000;

// Item k of message m: its name and whether it is a number or a text.
int nameIndex(int m, int k) { return (m * (kItemsPerMessage - 1) + k) % kNames; }

std::string smlText() {
  std::string s = "// full-capacity definitions\n";
  char line[128];
  for (int m = 0; m < kMessages; ++m) {
    // Each message gets its own stream and odd function: m = 0 gives S1F1, m = 127 gives S1F255, m
    // = 128 gives S2F1.
    std::snprintf(line, sizeof line, "S%dF%d W /* message %d */\n<L[%d]\n", 1 + m / 128, 1 + (m % 128) * 2, m,
                  kItemsPerMessage - 1);
    s += line;
    for (int k = 0; k < kItemsPerMessage - 1; ++k) {
      // The format hangs on the parity of n alone, so a name that comes round again after 1,000
      // elements has the same format in every message.
      const int n = nameIndex(m, k);
      if (n % 2 == 0) std::snprintf(line, sizeof line, "  <U4[1]V%03d %d>\n", n, m * 100 + k);
      else std::snprintf(line, sizeof line, "  <A[0..8]V%03d \"TXT%d\">\n", n, k);
      s += line;
    }
    s += ">\n";
  }
  return s;
}

std::string csvText() {
  std::string s = "ITEMDEFINESTART\n";
  char line[256];
  for (int n = 0; n < kNames; ++n) {
    std::snprintf(line, sizeof line, "V%03d,%s\n", n, n % 2 == 0 ? "U4,1" : "A,0..8");
    s += line;
  }
  s += "ITEMDEFINEEND\nMESSAGEDEFINESTART\n";
  // The name stands in the fifth field; 19 commas after it put the value in field 24.
  const std::string gap(19, ',');
  for (int m = 0; m < kMessages; ++m) {
    // The quotes keep the comma of "L,19" inside one field.
    std::snprintf(line, sizeof line, "M%d,W,S%dF%d,\"L,%d\"\n", m, 1 + m / 128, 1 + (m % 128) * 2,
                  kItemsPerMessage - 1);
    s += line;
    for (int k = 0; k < kItemsPerMessage - 1; ++k) {
      const int n = nameIndex(m, k);
      if (n % 2 == 0) std::snprintf(line, sizeof line, ",,,,V%03d%s%d\n", n, gap.c_str(), m * 100 + k);
      else std::snprintf(line, sizeof line, ",,,,V%03d%sTXT%d\n", n, gap.c_str(), k);
      s += line;
    }
  }
  s += "MESSAGEDEFINEEND\n";
  return s;
}

struct Files {
  Files() {
    dir = pelmora_test::makeTempDir("zrsmdbench").string();
    sml = dir + "/full.sml";
    csv = dir + "/full.csv";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any load opens it.
    std::ofstream(sml, std::ios::binary) << smlText();
    std::ofstream(csv, std::ios::binary) << csvText();
  }
  ~Files() { pelmora_test::removeTempDir(dir); }
  std::string dir, sml, csv;
};

const Files& files() {
  // Built on the first call and shared by both benchmarks; the texts are written before load()
  // starts its timed loop, and the directory goes at exit.
  static Files f;
  return f;
}

void load(benchmark::State& state, const std::string& path) {
  auto acb = std::make_unique<ControlBlock>();
  ZRSLibClearBlock(acb.get());
  acb->mdmxitem = kMDDefaultItems;
  acb->mdmxmssg = kMDDefaultMssgs;
  acb->mdmxmitem = kMDDefaultMItems;
  acb->mdmxpool = kMDDefaultPool;
  auto table = std::make_unique<MDTable>();
  for (auto _ : state) {
    const int32_t r = ZRSMDMssgOpen(table.get(), 0, acb.get(), path.c_str());
    // A partial load would time less work, so the run counts only if all 10,240 message items are
    // in the table.
    if (r != 0 || table->cmitem != kMDDefaultMItems) {
      state.SkipWithError("the definition file did not load in full");
      break;
    }
    // Closing is part of the measured time, and lets the next pass open the same table again.
    ZRSMDMssgClose(table.get(), 0);
  }
}

void BM_LoadSmlFullCapacity(benchmark::State& state) { load(state, files().sml); }
void BM_LoadCsvFullCapacity(benchmark::State& state) { load(state, files().csv); }

BENCHMARK(BM_LoadSmlFullCapacity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCsvFullCapacity)->Unit(benchmark::kMillisecond);

}  // namespace
