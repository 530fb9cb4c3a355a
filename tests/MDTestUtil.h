// Shared pieces of the definition-table tests: a control block with the
// default capacities, a temporary directory per test, the dump of a table as
// a string, and bodies written and read as hex and native words.
#pragma once

#include "HexText.h"
#include "TempDir.h"
#include "TraceFile.h"
#include "ZRSLib.h"
#include "ZRSMDMssg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mdtest {

namespace fs = std::filesystem;

inline std::string dataPath(const std::string& name) {
  return std::string(PELMORA_TEST_DATA) + "/defs/" + name;
}

inline std::string samplePath(const std::string& name) {
  return std::string(PELMORA_TEST_DATA) + "/../../samples/" + name;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The dump of a table in the given mode.
inline std::string dumpText(MDTable* table, uint32_t mode = kMDDumpAll) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* mem = open_memstream(&buf, &size);
  if (mem == nullptr) return "<no memstream>";
  ZRSMDMssgDump(table, mode, mem);
  std::fclose(mem);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

// Native 32-bit words, as a table stores numbers.
inline std::string u32(std::initializer_list<uint32_t> values) {
  std::string s;
  for (uint32_t v : values) s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

template <typename T>
inline std::string bytesOf(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// "01 02 B1" (spaces optional) as bytes.
inline std::vector<uint8_t> bytes(const char* hex) {
  std::vector<uint8_t> v;
  for (const char* p = hex; *p != '\0';) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    v.push_back(static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return v;
}

// "01 02 B1" ... of a body.
inline std::string hex(const uint8_t* data, int32_t length) {
  return pelmora_test::hexText(data, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// A thread other than the caller can take the table lock at once.
inline bool lockIsFree(MDTable* t) {
  bool free = false;
  std::thread([&] {
    if (ZRSLibLock(&t->lock, kZRWLockTry) == 0) {
      free = true;
      ZRSLibUnlock(&t->lock, 0);
    }
  }).join();
  return free;
}

class DefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pelmora_test::makeTempDir("zrsmd");
    ASSERT_FALSE(dir_.empty());
    ZRSLibClearBlock(acb_.get());
    acb_->mdmxitem = kMDDefaultItems;
    acb_->mdmxmssg = kMDDefaultMssgs;
    acb_->mdmxmitem = kMDDefaultMItems;
    acb_->mdmxpool = kMDDefaultPool;
    acb_->xmsgsize = 0x10000;
  }

  void TearDown() override {
    ZRSMDMssgClose(table_.get(), 0);
    if (acb_->trct.owner != 0) ZRWTraceClose(&acb_->trct);
    pelmora_test::removeTempDir(dir_);
  }

  // Writes text into a file of the test's directory; returns its path.
  std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << text;
    return path;
  }

  int32_t open(const std::string& path, uint32_t flags = 0) {
    return ZRSMDMssgOpen(table_.get(), flags, acb_.get(), path.c_str());
  }

  // Opens the block's communication trace in the test directory so that the
  // loaders' notes can be read back.
  std::string openTrace() {
    const std::string path = dir_ + "/comm.trc";
    EXPECT_EQ(ZRWTraceOpen(&acb_->trct, 0, path.c_str(), "t", 0), 0);
    ZRWTraceSetAttr(&acb_->trct, kZRWTraceToFile, kZRWTracePrintTag, 20, 0);
    return path;
  }

  // The trace's text once every line written so far is in the file: lines
  // reach it from the trace's writer thread in order, so a marker line is
  // written after them and waited for. The text ends with the marker's line.
  std::string settledTrace(const std::string& path) {
    const std::string marker = "-- marker " + std::to_string(++markers_) + " --";
    ZRWTracePrint(nullptr, 0, nullptr, &acb_->trct, 0, 0, nullptr, "%s", marker.c_str());
    return pelmora_test::waitForTraceText(path, marker + "\n");
  }

  const MDMssgDef& mssg(int32_t i) const { return table_->mssgs[i]; }
  const MDMssgItem& item(int32_t message, int32_t k) const {
    return table_->mitems[table_->mssgs[message].ino + k];
  }
  const MDItemDef& def(int32_t message, int32_t k) const { return table_->items[item(message, k).mno]; }

  template <typename T>
  T value(int32_t message, int32_t k, int32_t slot = 0, int32_t element = 0) const {
    T v{};
    std::memcpy(&v, item(message, k).val[slot] + element * sizeof(T), sizeof(T));
    return v;
  }
  std::string text(int32_t message, int32_t k, int32_t slot = 0) const {
    const MDMssgItem& mi = item(message, k);
    if (mi.val[slot] == nullptr) return "<none>";
    return std::string(reinterpret_cast<const char*>(mi.val[slot]), static_cast<std::size_t>(mi.nol[slot]));
  }

  std::string dir_;
  std::unique_ptr<ControlBlock> acb_ = std::make_unique<ControlBlock>();
  int markers_ = 0;
  std::unique_ptr<MDTable> table_ = std::make_unique<MDTable>();
};

}  // namespace mdtest
