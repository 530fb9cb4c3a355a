// The condition-file reader, its reload, the dumps and the helpers of the
// control block.
#include "ZRSLib.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZRSComm.h"
#include "ZRWString.h"
#include "ZRWThread.h"
#include "ZRWTrace.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// A control block on the heap (it is large), zero like a free one; the
// lists the reader allocates are freed with it.
struct BlockDeleter {
  // std::free accepts null, so a block that never read a file is fine here. A trace is closed only
  // when its owner is set, and before the delete, because the trace records lie inside the block.
  // Whatever devid points at is freed, so a test that lends it an array of its own has to set it
  // back to null first.
  void operator()(ControlBlock* acb) const {
    std::free(acb->devid);
    std::free(acb->devst);
    std::free(acb->devss);
    if (acb->trct.owner != 0) ZRWTraceClose(&acb->trct);
    if (acb->trcp.owner != 0) ZRWTraceClose(&acb->trcp);
    delete acb;
  }
};
using Block = std::unique_ptr<ControlBlock, BlockDeleter>;

Block newBlock() {
  Block acb(new ControlBlock());
  ZRSLibClearBlock(acb.get());
  return acb;
}

// A file that does not exist gives an empty string, as a stream that failed to open is at its end
// at once. The tests that expect no warning lean on this when no console trace was written.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The braces pick the vector's iterator-range constructor, since pointers do not convert to
// int32_t. ndev gives the length, so the result holds the ids the reader kept and not the room
// that XDEV allows.
std::vector<int32_t> devids(const ControlBlock& acb) {
  return {acb.devid, acb.devid + acb.ndev};
}

class ZRSLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pelmora_test::makeTempDir("zrslib");
    // A fatal failure in SetUp skips the test body, so no test writes files relative to the
    // working directory because the temporary one could not be made.
    ASSERT_FALSE(dir_.empty());
    // The console trace keeps the file its first write chose; each test
    // expects its own beside its condition file.
    ZRSLibPrintReset();
  }
  void TearDown() override {
    // With the error code a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes a condition file into the temporary directory.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is complete on disk
    // before the path is returned. An existing file is truncated, which lets the reload tests
    // replace the condition file under the same name. Binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Every call rewrites the same zrs.ini, so the console trace has one known place, beside it. The
  // section is asked for as "host" while most texts write [HOST]: section names match without
  // regard to case. EXPECT is used because the ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  Block read(const std::string& text, const char* section = "host") {
    Block acb = newBlock();
    EXPECT_EQ(ZRSLibReadParam(acb.get(), write("zrs.ini", text).c_str(), section), 0);
    return acb;
  }

  // Opens the block's process/user trace into u.trc: tags only, every level.
  fs::path openUserTrace(ControlBlock& acb, const char* name = "u.trc") {
    const fs::path path = dir_ / name;
    // The trace lives in the block and has to be closed before its file is read back, as the
    // callers do. Opening it after the first read makes it catch only what a later reload or dump
    // writes.
    EXPECT_EQ(ZRWTraceOpen(&acb.trcp, 0x9000, path.c_str(), "user", 0), 0);
    EXPECT_EQ(ZRWTraceSetAttr(&acb.trcp, 0x2, 0x100, 30, 0), 0);
    return path;
  }

  // The text after the tag of every line with this tag.
  static std::vector<std::string> tagged(const fs::path& trace, const std::string& tag) {
    std::vector<std::string> out;
    const std::string prefix = ":" + tag + ":";
    for (const std::string& line : lines(readFile(trace))) {
      // Searching backwards from position 0 tests only the start of the line. A line that carries
      // its level before the tag, such as ": 1:IN:", is therefore not found here.
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(ZRSLibTest, ReadsTheFixtureTreeWithSectionsMergedAndPathsResolved) {
  // Working on a copy gives the relative paths in the fixture a known root under the temporary
  // directory, and keeps files written beside the condition file out of the source tree.
  fs::copy(PELMORA_TEST_DATA "/condfile", dir_ / "tree", fs::copy_options::recursive);
  const fs::path cfg = dir_ / "tree" / "cfg";
  Block acb = newBlock();
  ASSERT_EQ(ZRSLibReadParam(acb.get(), (cfg / "zrs.ini").c_str(), "host"), 0);

  EXPECT_EQ(acb->op, 0u);  // the callers set the tag
  EXPECT_EQ(acb->t3, 20);
  EXPECT_EQ(acb->xdev, 2);
  EXPECT_EQ(devids(*acb), (std::vector<int32_t>{1, 2}));
  EXPECT_STREQ(acb->mdmssg, (dir_ / "tree" / "defs" / "a.sml").c_str());
  EXPECT_STREQ(acb->quedir, cfg.c_str());
  EXPECT_STREQ(acb->trcdir, cfg.c_str());
  EXPECT_STREQ(acb->xdir, cfg.c_str());
  EXPECT_STREQ(acb->xsect, "host");
  // Keys the file does not name keep their defaults.
  EXPECT_EQ(acb->secsmode, 1u);
  EXPECT_EQ(acb->devmode, 0x1800u);
  EXPECT_EQ(acb->xmsgsize, 65536);
  EXPECT_EQ(acb->xidmax, 0xffff);
  EXPECT_EQ(acb->inter0, 300);
  EXPECT_EQ(acb->quemode, 0xB0u);
  EXPECT_EQ(acb->trctattr, 0x810Fu);
  EXPECT_EQ(acb->mdmxpool, 65536);
  ASSERT_NE(acb->devst, nullptr);
  ASSERT_NE(acb->devss, nullptr);

  // Another section: DEFAULT's T3 stands, DEVID still merges.
  Block other = newBlock();
  ASSERT_EQ(ZRSLibReadParam(other.get(), (cfg / "zrs.ini").c_str(), nullptr), 0);
  EXPECT_EQ(other->t3, 30);
  // A null section name selects the section ZRS, and the block records that name. T3 differs
  // between the two reads, 20 for host and 30 here, which shows that the first value came from the
  // named section and not from DEFAULT.
  EXPECT_STREQ(other->xsect, "ZRS");
  EXPECT_STREQ(other->mdmssg, cfg.c_str());  // empty: the condition file's directory
  EXPECT_EQ(devids(*other), (std::vector<int32_t>{1, 2}));
}

TEST_F(ZRSLibTest, ARelativePathIsResolvedAgainstTheCurrentDirectory) {
  fs::copy(PELMORA_TEST_DATA "/condfile", dir_ / "tree", fs::copy_options::recursive);
  const fs::path saved = fs::current_path();
  fs::current_path(dir_ / "tree");
  Block acb = newBlock();
  const int32_t rc = ZRSLibReadParam(acb.get(), "cfg\\zrs.ini", "HOST");
  // The current directory belongs to the whole process, so it is put back before the result is
  // asserted. A failing ASSERT leaves the test at once and would otherwise keep later tests inside
  // a directory that TearDown removes.
  fs::current_path(saved);
  ASSERT_EQ(rc, 0);
  // The path is kept relative as the caller gave it, with the backslash turned into a slash, while
  // the directory taken from it is made absolute. Paths found in the file are resolved against
  // that directory.
  EXPECT_STREQ(acb->xini, "cfg/zrs.ini");
  EXPECT_STREQ(acb->xdir, (dir_ / "tree" / "cfg").c_str());
  EXPECT_STREQ(acb->mdmssg, (dir_ / "tree" / "defs" / "a.sml").c_str());
}

TEST_F(ZRSLibTest, MissingFileGivesENOENT) {
  Block acb = newBlock();
  EXPECT_EQ(ZRSLibReadParam(acb.get(), (dir_ / "none.ini").c_str(), "host"), E_NOENT);
  // A failed open leaves the block as it was: no device list is allocated and the tag is still
  // zero.
  EXPECT_EQ(acb->devid, nullptr);
  EXPECT_EQ(acb->op, 0u);
}

TEST_F(ZRSLibTest, KeyRules) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const ControlBlock&)> check;
  };
  // Each text goes through read() into a fresh block, so a value left by one case cannot satisfy
  // another. In the DEVID case DEFAULT gives 1, the quoted group gives 7 and 8, the empty token
  // between the commas gives nothing, the second 1 is dropped as a duplicate and 0x8001 comes
  // last: four ids in order of first appearance.
  const Case cases[] = {
      {"XDEV of 0 becomes 1", "[HOST]\nXDEV=0\nDEVID=5 6\n",
       [](const ControlBlock& b) {
         EXPECT_EQ(b.xdev, 1);
         // XDEV also caps the list: raised from 0 to 1 it leaves room for one id, so 5 is kept and
         // 6 is dropped.
         EXPECT_EQ(devids(b), (std::vector<int32_t>{5}));
       }},
      {"a number with A-F is hexadecimal", "[HOST]\nT3=1E5\nSRCID0=x10\nT4=0x20\n",
       [](const ControlBlock& b) {
         // The E makes 1E5 a hexadecimal number and not an exponent: 1 * 256 + 14 * 16 + 5 = 485.
         // A bare x works as a prefix too, so x10 is 16.
         EXPECT_EQ(b.t3, 485);
         EXPECT_EQ(b.srcid0, 16);
         EXPECT_EQ(b.t4, 32);
       }},
      {"an empty value reads as 0", "[HOST]\nT3=\n", [](const ControlBlock& b) { EXPECT_EQ(b.t3, 0); }},
      {"the named section wins, the last of a key too",
       "[DEFAULT]\nT5=1\n[SECSCOMMON]\nT5=2\n[HOST]\nT5=3\nT5=4\n",
       [](const ControlBlock& b) { EXPECT_EQ(b.t5, 4); }},
      {"DEVID lines of all sections merge, quotes group, empty tokens name nothing",
       "[DEFAULT]\nDEVID=1\n[HOST]\nDEVID=\"7 8\",,1\nDEVID=0x8001\n",
       [](const ControlBlock& b) { EXPECT_EQ(devids(b), (std::vector<int32_t>{1, 7, 8, 0x8001})); }},
      {"an escaped backslash reaches the reader as one and is stored as a slash",
       "[HOST]\nTRCDIR=D:\\\\log\nQUEDIR=/var/q//x/../y\n",
       [](const ControlBlock& b) {
         // The C++ literal doubles each backslash again, so the file itself holds D:\\log. In the
         // next path the double slash is folded and x/.. cancels out.
         EXPECT_STREQ(b.trcdir, "D:/log");
         EXPECT_STREQ(b.quedir, "/var/q/y");
       }},
      {"a repeated section header ends the section",
       "[HOST]\nT6=7\n[OTHER]\n[HOST]\nT6=8\n", [](const ControlBlock& b) { EXPECT_EQ(b.t6, 7); }},
      {"unknown keys and other sections are passed over",
       "[OTHER]\nT7=1\n[HOST]\nNOSUCHKEY=5\n", [](const ControlBlock& b) { EXPECT_EQ(b.t7, 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block acb = read(c.text);
    c.check(*acb);
  }

  const std::string longHost(100, 'h');
  Block acb = read("[HOST]\nHOST=" + longHost + "\nMDMSSG=" + std::string(400, 'm') + "\n");
  // Overlong texts are cut, not refused. The host keeps 63 characters and the path one less than
  // its buffer size, which leaves room for the terminator.
  EXPECT_EQ(std::string(acb->host), longHost.substr(0, 63));
  EXPECT_EQ(std::strlen(acb->mdmssg), kZRSPathSize - 1);
}

TEST_F(ZRSLibTest, DangerousValuesAreClampedWithAWarning) {
  Block acb = read(
      "[HOST]\nINTER0=0\nINTER1=-5\nXMSGSIZE=0x7fffffff\nXDEV=1000000\nXTRANX=-1\n"
      "PORT=70000\nT3=-1\nQUESIZE=1000000\nQUEREC=0x7fffffff\nTHSTACKUSR=1\nTHSTACKSYS=0\n");
  EXPECT_EQ(acb->inter0, 1);
  EXPECT_EQ(acb->inter1, 1);
  EXPECT_EQ(acb->xmsgsize, 0x10000000);
  EXPECT_EQ(acb->xdev, 0x10000);
  EXPECT_EQ(acb->xtranx, 0);
  EXPECT_EQ(acb->port, 65535);
  EXPECT_EQ(acb->t3, 0);
  EXPECT_EQ(acb->quesize, 65536);
  // The two queue limits work together: QUESIZE is first cut to 65536, then QUEREC to what keeps
  // the product at 0x40000000, here 16384 records. The product is formed in 64 bits so that the
  // check itself cannot overflow.
  EXPECT_EQ(static_cast<int64_t>(acb->quesize) * acb->querec, int64_t{0x40000000});
  // A stack of 1 is raised to the larger of the library's own minimum and the one
  // ZRWThreadMinStackSize reports. A stack of 0 below is a valid setting and stays, which is why
  // THSTACKSYS must not appear among the warnings.
  EXPECT_EQ(acb->thstackusr, std::max(kZRSMinThreadStack, ZRWThreadMinStackSize()));
  EXPECT_EQ(acb->thstacksys, 0);

  // No trace is open while the file is read: the warnings go to the
  // console trace beside the condition file.
  const std::string console = readFile(dir_ / "ZRSTraceH.trc");
  // The warnings show the value as read, in decimal, so 0x7fffffff appears as 2147483647. The
  // blank after each number makes the match cover the whole value and not just its first digits.
  for (const char* key : {"INTER0=0 ", "INTER1=-5 ", "XMSGSIZE=2147483647 ", "XDEV=1000000 ",
                          "XTRANX=-1 ", "PORT=70000 ", "T3=-1 ", "QUESIZE=1000000 ", "QUEREC=",
                          "THSTACKUSR=1 "}) {
    EXPECT_NE(console.find(std::string("Warning: ") + key), std::string::npos) << key;
  }
  EXPECT_EQ(console.find("THSTACKSYS"), std::string::npos);

  // Sound values stay, without a word.
  fs::remove(dir_ / "ZRSTraceH.trc");
  // Several of these values sit exactly on a limit, such as XDEV=65536, PORT=65535 and
  // XMSGSIZE=12, so a comparison that is off by one would change a value or write a warning.
  Block fine = read(
      "[HOST]\nINTER0=1\nXMSGSIZE=12\nXDEV=65536\nPORT=65535\nT3=0\nQUESIZE=33\nQUEREC=2\n"
      "THSTACKUSR=0\nLINKINT=0\n");
  EXPECT_EQ(fine->inter0, 1);
  EXPECT_EQ(fine->xmsgsize, 12);
  EXPECT_EQ(fine->xdev, 65536);
  EXPECT_EQ(fine->querec, 2);
  EXPECT_FALSE(fs::exists(dir_ / "ZRSTraceH.trc"));
}

// Numbers past 32 bits are range-checked by their value, never by what is
// left of them after a wrap: PORT=4294967297 once listened on port 1 and
// T3=99999999999999999999 switched the reply time-out off.
TEST_F(ZRSLibTest, NumbersPast32BitsAreClampedNotWrapped) {
  // A number is first held in 64 bits, saturating there, and only then compared with the limits of
  // its key. PORT=4294967297 is 2^32 + 1, whose low 32 bits are 1, yet 65535 is expected. T3 with
  // twenty nines stops at 9223372036854775807, which is what its warning shows, and then becomes
  // INT32_MAX.
  struct Case {
    const char* line;        // key=value as written in the file
    // A pointer to member lets one loop check a different field for each case.
    int32_t ControlBlock::*field;
    int64_t want;            // the value the field keeps
    const char* warning;     // the start of the warning line, or null
  } const cases[] = {
      {"PORT=4294967297", &ControlBlock::port, 65535, "Warning: PORT=4294967297 out of range, 65535 taken"},
      {"T3=99999999999999999999", &ControlBlock::t3, INT32_MAX,
       "Warning: T3=9223372036854775807 out of range, 2147483647 taken"},
      {"T4=-99999999999999999999", &ControlBlock::t4, 0, "Warning: T4=-9223372036854775808 out of range, 0 taken"},
      {"XMSGSIZE=4294967296", &ControlBlock::xmsgsize, 0x10000000, "Warning: XMSGSIZE=4294967296 out of range"},
      // Below the 12 bytes of an S9 body nothing could tell the peer why
      // its message was refused.
      {"XMSGSIZE=0", &ControlBlock::xmsgsize, 12, "Warning: XMSGSIZE=0 out of range, 12 taken"},
      {"XMSGSIZE=-5", &ControlBlock::xmsgsize, 12, "Warning: XMSGSIZE=-5 out of range, 12 taken"},
      {"XTRANX=0x100000010", &ControlBlock::xtranx, 0x100000, "Warning: XTRANX=4294967312 out of range"},
      {"XRETRY=4294967299", &ControlBlock::xretry, INT32_MAX, "Warning: XRETRY=4294967299 out of range"},
      {"T5=0xFFFFFFFFFFFFFFFFFF", &ControlBlock::t5, INT32_MAX, "Warning: T5=9223372036854775807 out of range"},
      {"MDMXPOOL=0x1FFFFFFFF", &ControlBlock::mdmxpool, 0x40000000, "Warning: MDMXPOOL=8589934591 out of range"},
      {"T6=2147483647", &ControlBlock::t6, INT32_MAX, nullptr},
      {"XRETRY=-2147483648", &ControlBlock::xretry, INT32_MIN, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(dir_ / "ZRSTraceH.trc");
    // Removing the file drops the warnings of the case before, and the reset lets the next warning
    // choose and create its file again. Without both steps a case could pass or fail on lines it
    // did not cause.
    ZRSLibPrintReset();
    Block acb = read(std::string("[HOST]\n") + c.line + "\n");
    EXPECT_EQ((*acb).*c.field, c.want);
    const std::string console = readFile(dir_ / "ZRSTraceH.trc");
    if (c.warning != nullptr) {
      // The whole console text is printed on a failure, so the warning that was really written can
      // be read from the test log.
      EXPECT_NE(console.find(c.warning), std::string::npos) << console;
    } else {
      EXPECT_EQ(console.find("Warning"), std::string::npos) << console;
    }
  }

  // Flag words keep any 32-bit pattern, whether written signed or unsigned;
  // only a value past 32 bits is clamped.
  struct Flags {
    // -1 and 0xFFFFFFFF are the same 32 bits, so both are taken without a warning. 0x100000001
    // does not fit and becomes all ones; a plain cut to 32 bits would have given 1 and quietly
    // switched the other flags off.
    const char* line;
    uint32_t want;
    bool warned;
  } const flags[] = {
      {"SECSMODE=0xFFFFFFFF", 0xFFFFFFFFu, false},
      {"SECSMODE=-1", 0xFFFFFFFFu, false},
      {"SECSMODE=0x80000000", 0x80000000u, false},
      {"SECSMODE=0x100000001", 0xFFFFFFFFu, true},
  };
  for (const Flags& f : flags) {
    SCOPED_TRACE(f.line);
    fs::remove(dir_ / "ZRSTraceH.trc");
    ZRSLibPrintReset();
    Block acb = read(std::string("[HOST]\n") + f.line + "\n");
    EXPECT_EQ(acb->secsmode, f.want);
    // Found and expected are compared as booleans, so a missing warning fails the test just as a
    // needless one does.
    EXPECT_EQ(readFile(dir_ / "ZRSTraceH.trc").find("Warning: SECSMODE=") != std::string::npos, f.warned);
  }
}

// A configured stack is raised to what the library's threads need; 0 keeps
// the system's default.
TEST_F(ZRSLibTest, ThreadStacksGetTheLibraryFloor) {
  // The floor depends on the platform, so it is worked out at run time and the cases around it are
  // built from it: floor - 1 is raised with a warning, floor itself is kept in silence. A negative
  // size goes to 0, the system's default, and not up to the floor.
  const int32_t floor = std::max(kZRSMinThreadStack, ZRWThreadMinStackSize());
  struct Case {
    std::string value;
    int32_t want;
    bool warned;
  } const cases[] = {
      {"0", 0, false},
      {"1", floor, true},
      {"16384", floor, true},
      {std::to_string(floor - 1), floor, true},
      {std::to_string(floor), floor, false},
      {"1048576", 1048576, false},
      {"-5", 0, true},
  };
  for (const Case& c : cases) {
    for (const char* key : {"THSTACKSYS", "THSTACKUSR"}) {
      SCOPED_TRACE(std::string(key) + "=" + c.value);
      fs::remove(dir_ / "ZRSTraceH.trc");
      ZRSLibPrintReset();
      Block acb = read(std::string("[HOST]\n") + key + "=" + c.value + "\n");
      EXPECT_EQ(std::string(key) == "THSTACKSYS" ? acb->thstacksys : acb->thstackusr, c.want);
      // The text stops before the value that was taken, so one pattern serves both the cases
      // raised to the floor and the negative one set to 0.
      const std::string warning = std::string("Warning: ") + key + "=" + c.value + " out of range, ";
      EXPECT_EQ(readFile(dir_ / "ZRSTraceH.trc").find(warning) != std::string::npos, c.warned);
    }
  }
}

// The sample condition file's SECS-I sections: the equipment wins line
// contention and the host yields, so that two sides started from the
// samples, or a sample side and a peer that follows the standard, never
// both insist on sending.
TEST_F(ZRSLibTest, SampleSecsISectionsMakeTheEquipmentTheMaster) {
  const std::string sample = PELMORA_TEST_DATA "/../../samples/zrs.ini";
  struct Case {
    const char* section;
    bool equipment;
  };
  for (const Case& c : {Case{"EQUIP-SECS1", true}, Case{"HOST-SECS1", false}}) {
    SCOPED_TRACE(c.section);
    Block acb = newBlock();
    ASSERT_EQ(ZRSLibReadParam(acb.get(), sample.c_str(), c.section), 0);
    EXPECT_EQ(acb->secsmode & 0x1u, 0u);  // SECS-I
    // Both bits are expected to follow the role, so exactly one of the two sample sides is master.
    EXPECT_EQ((acb->secsmode & 0x10u) != 0, c.equipment);
    EXPECT_EQ((acb->secsmode & 0x20u) != 0, c.equipment);  // master
  }
}

// ---------------------------------------------------------------------------
// Reload

TEST_F(ZRSLibTest, ReloadTakesChangedKeysAndKeepsVanishedOnes) {
  const std::string path = write("zrs.ini",
                                 "[DEFAULT]\nT3=30\n[Host]\nTRCTLEVEL=5\nLINKINT=7\nXDEV=4\n"
                                 "MDMSSG=a.sml\nTRCTHOST=trace-host\n");
  Block acb = newBlock();
  ASSERT_EQ(ZRSLibReadParam(acb.get(), path.c_str(), "host"), 0);
  ASSERT_EQ(acb->linkint, 7);

  write("zrs.ini", "[Host]\nTRCTLEVEL=9\nXDEV=8\nMDMSSG=sub/b.sml\nINTER0=0\n");
  // The trace is opened after the first read and before the reload, so the warnings of the reload
  // land in it and not in the console trace.
  const fs::path trace = openUserTrace(*acb);
  // Reload is given only the block and finds the file by the path the first read stored there, so
  // the second text had to be written under the same name.
  EXPECT_EQ(ZRSLibReloadParam(acb.get()), 0);
  EXPECT_EQ(acb->trctlevel, 9);
  EXPECT_EQ(acb->linkint, 7);  // gone from the file: kept
  EXPECT_EQ(acb->t3, 30);      // no default restored
  EXPECT_EQ(acb->xdev, 4);     // not a reloadable key
  EXPECT_STREQ(acb->trcthost, "trace-host");
  // The new path is resolved against the condition file's directory, as on the first read. The
  // directory sub does not exist, so resolving does not depend on what is on disk.
  EXPECT_STREQ(acb->mdmssg, (dir_ / "sub" / "b.sml").c_str());
  EXPECT_EQ(acb->inter0, 1);
  ASSERT_EQ(ZRWTraceClose(&acb->trcp), 0);
  const std::vector<std::string> warnings = tagged(trace, "IN");
  // The single line shows that XDEV, although changed in the file, is passed over without a
  // message.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Warning: INTER0=0 out of range, 1 taken");

  // A vanished file: its failure, and everything stays.
  fs::remove(path);
  EXPECT_EQ(ZRSLibReloadParam(acb.get()), E_NOENT);
  EXPECT_EQ(acb->trctlevel, 9);
}

TEST_F(ZRSLibTest, ReloadWhileAnotherThreadPollsTheKeys) {
  const std::string path = write("zrs.ini", "[ZRS]\nINTER0=10\n");
  Block acb = newBlock();
  ASSERT_EQ(ZRSLibReadParam(acb.get(), path.c_str(), nullptr), 0);
  write("zrs.ini", "[ZRS]\nINTER0=20\n");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // The poller may see the old or the new value and nothing else. INTER0 has a default of 300,
      // so a reload that first restored the defaults and then read the file would be caught here.
      // Relaxed order is enough, as no other data hangs on this value.
      const int32_t v = std::atomic_ref<int32_t>(acb->inter0).load(std::memory_order_relaxed);
      ASSERT_TRUE(v == 10 || v == 20);
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_EQ(ZRSLibReloadParam(acb.get()), 0);
  stop = true;
  reader.join();
  EXPECT_EQ(acb->inter0, 20);
}

// ---------------------------------------------------------------------------
// Dumps

TEST_F(ZRSLibTest, ConfigurationDumpLinesAndIdLines) {
  Block acb = read("[HOST]\nDEVID=1,0x8001\nHOST=peer\nSRCID1=0x12\n");
  // A 't' ID-line list of 127 texts, as the controller gives it.
  std::vector<std::array<char, kZRSIdLineSize>> texts(127);
  std::vector<char*> list;
  for (auto& t : texts) list.push_back(t.data());
  list.push_back(nullptr);
  acb->idlt = list.data();
  const fs::path trace = openUserTrace(*acb);

  // The result is larger than the number of printed lines: entry 0 is left alone, 65 lines fill
  // entries 1 to 65 and the dash line takes entry 66, which makes 67.
  EXPECT_EQ(ZRSLibDumpParam(acb.get(), 0), 67);
  ASSERT_EQ(ZRWTraceClose(&acb->trcp), 0);

  const std::vector<std::string> printed = tagged(trace, "IN");
  ASSERT_EQ(printed.size(), 65u);
  EXPECT_EQ(printed[0], std::string(acb->xini) + " [host]");
  const std::pair<int, std::string> expected[] = {
      {1, "SECSMODE    =  0x00000001"},
      {2, "DEVMODE     =  0x00001800"},
      {3, "XDEV        =      16"},
      {4, "DEVID       = \"0x0001,0x8001\""},
      {8, "SRCID1      =  0x0012"},
      {15, "SDEVICE     = \"\""},
      {20, "HOST        = \"peer\""},
      {33, "QUEDIR      = \"" + dir_.string() + "\""},
      {36, "QUEMODE     =  0x00b0"},
      {45, "TRCTATTR    =  0x810f"},
      {46, "TRCTSIZE    = 5000000"},
      {64, "MDMXPOOL    =   65536"},
  };
  for (const auto& [index, text] : expected) EXPECT_EQ(printed[index], text) << index;

  // The same lines from entry 1 on, then the dash line, which is not printed.
  EXPECT_STREQ(texts[0].data(), "");
  for (size_t i = 0; i < printed.size(); ++i) EXPECT_EQ(texts[i + 1].data(), printed[i]);
  EXPECT_EQ(std::string(texts[66].data()), std::string(100, '-'));
  EXPECT_STREQ(texts[67].data(), "");
}

TEST_F(ZRSLibTest, ConfigurationDumpTargets) {
  Block acb = read("[HOST]\n");
  // A short list takes only the entries it has.
  char a[kZRSIdLineSize] = "banner";
  char b[kZRSIdLineSize] = {};
  char* shortList[] = {a, b, nullptr};
  acb->idlt = shortList;
  // Only into an open trace: nothing at all.
  EXPECT_EQ(ZRSLibDumpParam(acb.get(), kZRSDumpOnlyIfTrace | kZRSDumpToCommTrace), 0);
  // With no trace open the dump returns early, before the ID-line list is touched as well.
  EXPECT_STREQ(b, "");

  // Flag 0x80 selects the 't' trace; the 'p'/'u' trace stays untouched.
  const fs::path t = dir_ / "t.trc";
  ASSERT_EQ(ZRWTraceOpen(&acb->trct, 0x9000, t.c_str(), "comm", 0), 0);
  ASSERT_EQ(ZRWTraceSetAttr(&acb->trct, 0x2, 0x108, 1, 0), 0);
  const fs::path u = openUserTrace(*acb);
  EXPECT_EQ(ZRSLibDumpParam(acb.get(), 0x80000080), 67);
  EXPECT_STREQ(a, "banner");
  // The list has two entries before its null: the first keeps its banner and the second takes the
  // title line. The other lines have no entry to go to, yet the result is still 67.
  EXPECT_EQ(std::string(b), std::string(acb->xini) + " [host]");
  ASSERT_EQ(ZRWTraceClose(&acb->trct), 0);
  ASSERT_EQ(ZRWTraceClose(&acb->trcp), 0);
  const std::vector<std::string> tLines = lines(readFile(t));
  // This trace was opened with other attributes than the user trace, so its lines carry the level
  // before the tag. The whole line is searched for, since tagged() would miss it.
  EXPECT_NE(std::find(tLines.begin(), tLines.end(), ": 1:IN:XDEV        =      16"), tLines.end());
  EXPECT_TRUE(tagged(u, "IN").empty());

  // Without a trace: the console trace beside the condition file.
  EXPECT_EQ(ZRSLibDumpParam(acb.get(), 0), 67);
  const std::string console = readFile(dir_ / "ZRSTraceH.trc");
  EXPECT_NE(console.find(":SECSMODE    =  0x00000001\n"), std::string::npos);
}

TEST_F(ZRSLibTest, StateDumpLines) {
  Block acb = read("[HOST]\nDEVID=1,2\n");
  ZRWStringCopyN(acb->ahost, "peer", sizeof acb->ahost);
  acb->fbrk1 = 7;
  acb->sexec = 3;
  acb->xerr = -19;
  acb->xeps0 = 410;
  acb->xstat = 3;
  acb->ss = 1;
  // The state lists have room for XDEV devices, but the dump prints only the ndev configured ones,
  // here two.
  acb->devst[0] = 3;
  acb->devst[1] = 1;
  acb->sshd.devid = 1;
  // The header line shows stream and function twice, in hexadecimal and in decimal: 0x81.0d and
  // 129. 13. The transaction number follows as two groups of four digits, 0x0000.0005.
  acb->sshd.stream = 0x81;
  acb->sshd.function = 13;
  acb->sshd.xid = 5;
  acb->xid = 0x1234;
  acb->ncb.socket = 12;
  acb->ncb.port = 5000;
  ZRWStringCopyN(acb->ncb.host, "h", sizeof acb->ncb.host);
  const fs::path trace = openUserTrace(*acb);
  // The flag leaves the configuration lines out, which is why the trace must hold no IN line and
  // only the DB lines of the state.
  EXPECT_EQ(ZRSLibDumpState(acb.get(), kZRSDumpNoParams, "state of acb"), 0);
  ASSERT_EQ(ZRWTraceClose(&acb->trcp), 0);

  const std::vector<std::string> got = tagged(trace, "DB");
  EXPECT_TRUE(tagged(trace, "IN").empty());
  // The title counts as a line, so there are 48 lines of state. The first 36 are compared one by
  // one, and from index 36 on only chosen lines are.
  ASSERT_EQ(got.size(), 49u);
  const std::vector<std::string> expected = {
      "state of acb",
      "ndev        =       2",
      "ahost       = \"peer\"",
      "tsrcv       =           0",
      "fshut       =       0",
      "fexit       =       0",
      "fbrk0,1     =       0,       7",
      "sexec       =  0x0003",
      "xlen        =       0",
      "xerr,xerr1  =     -19,       0",
      "xeps0,1,2   =     410,       0,       0",
      "alkf        =       0",
      "omode       =  0x0000",
      "xapp        =  0x0000",
      "xmode       =  0x0000",
      "xstat,ss,us = 3, 1, 0",
      "devst       = 3, 1",
      "devss       = 0, 0",
      "devud       =",
      "devtm       =",
      "udnctm      =           0",
      "pid,0,1     =           0,           0,           0",
      "cbrecv      =0x00000000,00000000",
      "cbsend      =0x00000000,00000000",
      "fnctrc      =0x00000000,00000000",
      "sd                  =   0",
      "ccb.sd,port         =   0,     0",
      "ncb.sd,port,host    =  12,  5000,h",
      "tcb.sd,port,host    =   0,     0,",
      "trcsd               =   0",
      "ssh1,2      =     0,    0",
      "sshd        =0x0001  0x81.0d  129. 13  0x0000.0005",
      "ssdt        =0x00000000",
      "sblk        =           0",
      "slen        =           0",
      "sxln        =           0",
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
  EXPECT_EQ(got[36], "xdir        = \"" + dir_.string() + "\"");
  EXPECT_EQ(got[38], "xsect       = \"host\"");
  EXPECT_EQ(got[45], "xid         =  0x00001234");
  EXPECT_EQ(got[48], "uexit       =           0");

  // Long per-device lists stop after 1280 characters.
  Block big = read("[HOST]\nXDEV=1000\nDEVID=" + [] {
    std::string ids;
    for (int i = 1; i <= 1000; ++i) ids += std::to_string(i) + ",";
    return ids;
  }());
  ASSERT_EQ(big->ndev, 1000);
  const fs::path bigTrace = openUserTrace(*big, "big.trc");
  EXPECT_EQ(ZRSLibDumpState(big.get(), kZRSDumpNoParams, nullptr), 0);
  ASSERT_EQ(ZRWTraceClose(&big->trcp), 0);
  int listLines = 0;
  for (const std::string& line : tagged(bigTrace, "DB")) {
    if (line.rfind("devst", 0) == 0 || line.rfind("devss", 0) == 0) {
      ++listLines;
      // A thousand zeros at three characters each would need about 3000 characters. The limit is
      // tested between entries, so a line may pass 1280 by a few characters.
      EXPECT_GT(line.size(), 1280u);
      EXPECT_LE(line.size(), 1283u);
    }
  }
  // Without this count the size checks would also pass if the two lists were missing from the
  // dump.
  EXPECT_EQ(listLines, 2);
}

TEST_F(ZRSLibTest, MessageAndTableDumps) {
  Block acb = read("[HOST]\n");
  const fs::path trace = openUserTrace(*acb);
  auto mc = std::make_unique<MssgCursor>();
  mc->acb = acb.get();
  mc->op = kZRSWTag;
  mc->xmsgsize = 100;
  mc->lform = 010;
  mc->lnop = 3;
  EXPECT_EQ(ZRSLibCheckMssgTag(mc.get()), 0);
  EXPECT_EQ(ZRSLibDumpMssg(mc.get(), 0, "cursor"), 0);

  MDTable table{};
  table.acb = acb.get();
  table.secsmode = 0x11;
  table.xitem = 1024;
  table.citem = 2;
  table.xlkf = 3;
  EXPECT_EQ(ZRSLibDumpMDTable(&table, 0, nullptr), 0);
  ZRSLibDumpText(acb.get(), 0, "");  // nothing
  ZRSLibDumpText(acb.get(), 0, std::string(2000, 'x').c_str());
  ASSERT_EQ(ZRWTraceClose(&acb->trcp), 0);

  const std::vector<std::string> got = tagged(trace, "DB");
  // The cursor dump gives 10 lines with its title, the table dump 14 because a null title adds
  // none, and the long text one. The dumps therefore start at indexes 0, 10 and 24, and the empty
  // text leaves no line.
  ASSERT_EQ(got.size(), 10u + 14u + 1u);
  EXPECT_EQ(got[0], "cursor");
  // This is the tag ZRSW read as a little-endian number: the bytes 5A 52 53 57 make 0x5753525A, or
  // 1465078362.
  EXPECT_EQ(got[1], "op          =  1465078362");
  EXPECT_EQ(got[2], "xmsgsize    =         100");
  // The literal 010 is octal and means 8; the dump prints the format code in octal again.
  EXPECT_EQ(got[7], "lform,lnop  =       0o010,           3");
  EXPECT_EQ(got[10], "op          =           0");
  EXPECT_EQ(got[11], "secsmode    =  0x00000011");
  EXPECT_EQ(got[14], "x,citem     =        1024,           2");
  EXPECT_EQ(got[23], "pip  ,xlkf  =           0,           3");
  EXPECT_EQ(got[24], std::string(1283, 'x'));
}

// ---------------------------------------------------------------------------
// Helpers

TEST(ZRSLibHelpers, NextXid) {
  Block acb = newBlock();
  acb->xidmin = 1;
  acb->xidmax = 0xffff;
  EXPECT_EQ(ZRSLibNextXid(acb.get(), 0xffff), 1);
  EXPECT_EQ(ZRSLibNextXid(acb.get(), 0), 1);
  EXPECT_EQ(ZRSLibNextXid(acb.get(), 5), 6);
  acb->xidmin = 100;
  acb->xidmax = 200;
  // A number outside the range does not count up into it but starts again at xidmin, so 50 gives
  // 100 and not 51.
  EXPECT_EQ(ZRSLibNextXid(acb.get(), 50), 100);
  EXPECT_EQ(ZRSLibNextXid(acb.get(), 199), 200);
  EXPECT_EQ(ZRSLibNextXid(acb.get(), 200), 100);
  // One more than INT32_MAX would overflow, so the upper limit has to be compared before anything
  // is added.
  EXPECT_EQ(ZRSLibNextXid(acb.get(), INT32_MAX), 100);
}

TEST(ZRSLibHelpers, DevIndex) {
  Block acb = newBlock();
  int32_t list[] = {0x8001, 1, 0xFFFF, 0x7FFF};
  acb->devid = list;
  acb->ndev = 4;
  acb->xdev = 4;
  struct Case {
    uint32_t secsmode;
    int32_t id;
    int32_t index;
  };
  // In mode 0x1 the id is compared in full. In mode 0x201 the top bit 0x8000 is dropped from the
  // id asked for but not from the list, so 0x8001 finds the 1 at index 1 and passes over the
  // 0x8001 at index 0, while 0xFFFF is still compared whole. In mode 0x0 the bit is dropped from
  // every id, so 0xFFFF becomes 0x7FFF at index 3 and 0x8005 becomes 5, which is not listed.
  const Case cases[] = {
      {0x1, 0x8001, 0},    {0x1, 1, 1},         {0x1, 0xFFFF, 2},   {0x201, 0x8001, 1},
      {0x201, 0xFFFF, 2},  {0x0, 0xFFFF, 3},    {0x0, 0x8001, 1},   {0x1, 5, E_NODEV},
      {0x0, 0x8005, E_NODEV},
  };
  for (const Case& c : cases) {
    acb->secsmode = c.secsmode;
    EXPECT_EQ(ZRSLibDevIndex(acb.get(), c.id), c.index) << std::hex << c.secsmode << " " << c.id;
  }
  // The list is a local array, so the pointer has to be cleared before the block is deleted, as
  // the deleter would pass it to free. ndev is still 4 here, so the null pointer itself has to be
  // checked.
  acb->devid = nullptr;
  EXPECT_EQ(ZRSLibDevIndex(acb.get(), 1), E_NODEV);
}

TEST(ZRSLibHelpers, MakePath) {
  struct Case {
    const char* dir;
    const char* name;
    const char* out;
  };
  // A name that starts with a slash or a drive letter replaces the directory; another is appended
  // to it. Dots and double slashes are folded in both cases, and null counts as empty.
  const Case cases[] = {
      {"/a/b", "c.ini", "/a/b/c.ini"},   {"/a/b", "../c", "/a/c"},
      {"/a/b", "/x//y", "/x/y"},         {"/a/b", "D:/x", "D:/x"},
      {"/a/b", "", "/a/b"},              {"", "c", "c"},
      {"/a/./b/", "c", "/a/b/c"},        {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(ZRSLibMakePath(out, sizeof out, c.dir, c.name), out);
    EXPECT_STREQ(out, c.out) << (c.dir ? c.dir : "null") << " + " << (c.name ? c.name : "null");
  }
  char small[8];
  // The joined path needs 13 characters. Filling the buffer first makes sure that the terminator
  // found after 7 characters was put there by the call.
  std::memset(small, 'z', sizeof small);
  ZRSLibMakePath(small, sizeof small, "/abcdef", "ghijk");
  EXPECT_EQ(std::strlen(small), 7u);
}

TEST(ZRSLibHelpers, TagsVersionAndLastError) {
  Block acb = newBlock();
  EXPECT_EQ(ZRSLibCheckTag(acb.get()), E_BADF);
  acb->op = kZRSBlockParams;
  EXPECT_EQ(ZRSLibCheckTag(acb.get()), E_BADF);
  // Copying the bytes sets the tag as it lies in memory, whatever the byte order. A block that
  // only has its parameters read, as in the step before, does not pass the check yet.
  std::memcpy(&acb->op, "ZRSW", 4);
  EXPECT_EQ(ZRSLibCheckTag(acb.get()), 0);
  EXPECT_EQ(ZRSLibCheckTag(nullptr), E_BADF);
  EXPECT_EQ(ZRSLibCheckMssgTag(nullptr), E_BADF);

  ZRSLibVersionRecord record;
  // The filling shows that the call ends each text itself and clears the version field up to its
  // last byte. The result is the pointer width in bits, 64 on a 64-bit system.
  std::memset(&record, 'x', sizeof record);
  EXPECT_EQ(ZRSLibVersion(&record), static_cast<int32_t>(sizeof(void*) * 8));
  EXPECT_STREQ(record.version, "20.090");
  EXPECT_STREQ(record.build, "200901.0905");
  EXPECT_LT(std::strlen(record.environment), sizeof record.environment);
  EXPECT_EQ(record.version[31], '\0');

  errno = 0;
  // With errno at 0 the result is still negative, so a failure is not taken for success. Otherwise
  // it is the negated errno.
  EXPECT_EQ(ZRSLibLastError(), -1);
  errno = ENOENT;
  EXPECT_EQ(ZRSLibLastError(), -2);
}

TEST(ZRSLibHelpers, LockCalls) {
  ZRWLockRecord lock{};
  EXPECT_EQ(ZRSLibLock(&lock, 0), E_BADF);
  EXPECT_EQ(ZRSLibUnlock(&lock, 0), E_BADF);
  ASSERT_EQ(ZRSLibLockInit(&lock, 0), 0);
  ASSERT_EQ(ZRSLibLockInit(&lock, 0), 0);  // again: deleted and made anew
  ASSERT_EQ(ZRSLibLock(&lock, 0), 0);
  EXPECT_EQ(ZRSLibLock(&lock, 1), 0);  // the holder enters again
  int32_t other = 0;
  // The holder is waiting in join, so this call must give up at once and not wait: the argument 1
  // asks for that. A second thread is needed because the holder's own call would succeed.
  std::thread([&] { other = ZRSLibLock(&lock, 1); }).join();
  EXPECT_EQ(other, -1);
  EXPECT_EQ(ZRSLibUnlock(&lock, 0), 0);
  // The lock counts its entries: it was entered twice and needs two unlocks before the other
  // thread gets in.
  EXPECT_EQ(ZRSLibUnlock(&lock, 0), 0);
  std::thread([&] {
    other = ZRSLibLock(&lock, 1);
    // The thread that took the lock has to leave it before it ends, as the lock is deleted next.
    if (other == 0) ZRSLibUnlock(&lock, 0);
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ZRSLibLockDelete(&lock, 0), 0);
  EXPECT_EQ(ZRSLibLock(&lock, 0), E_BADF);
}

TEST(ZRSLibHelpers, CodecSeesTheBlocksMessageSizeAndTables) {
  Block acb = newBlock();
  acb->xmsgsize = 4096;
  EXPECT_EQ(ZRSLibBlockMsgSize(acb.get()), 4096);
  // The codec gets the address of the table inside the block and not a copy, so what it changes
  // there is seen by the block. A null block gives a null table.
  EXPECT_EQ(ZRSLibBlockTable(acb.get(), 0), &acb->mdt[0]);
  EXPECT_EQ(ZRSLibBlockTable(acb.get(), 1), &acb->mdt[1]);
  EXPECT_EQ(ZRSLibBlockTable(nullptr, 0), nullptr);
}

}  // namespace
