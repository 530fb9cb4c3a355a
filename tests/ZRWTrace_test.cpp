/*
 * Drives the trace library through real files in a temporary directory and compares names and
 * contents with exact expectations. A test sets the process-wide defaults, opens a trace that
 * takes them up, prints lines or dumps, and reads the files back. Printing only hands a line over
 * and a writer thread puts it into the file, so a test must close the trace or wait for the line
 * before it looks. Stamps come from a clock held at a set date and time unless a test moves it or
 * asks for the real one. Child processes and extra threads check that locking and rotation hold
 * when a trace is shared.
 */
#include "ZRWTrace.h"

#include "TraceFixture.h"

#include "ScopedTz.h"
#include "ZRWLib.h"
#include "ZRWResource.h"
#include "ZRWSleep.h"
#include "ZRWThread.h"
#include "ZRWTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "TempDir.h"
#include "ChildProcess.h"
#include "WaitUntil.h"

namespace fs = std::filesystem;

namespace {

using namespace zrw_trace_test;

// ---- Line layout ------------------------------------------------------------------

TEST_F(ZRWTraceTest, PrefixItemsFollowThePrintFlags) {
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, path("p.trc").c_str(), nullptr, 0), 0);
  ASSERT_EQ(ZRWTraceSetId(&t, 1234), 0);

  struct Case {
    int32_t printFlags;
    int32_t lineFlags;
    const char* source;
    int32_t line;
    const char* idText;
    const char* tag;
    const char* want;
  };
  const Case cases[] = {
      {0x3, 0, "x/y/comm", 77, nullptr, nullptr, "200423.104305.123:text"},
      {0x3F, 0, "x/y/comm", 77, nullptr, nullptr, "200423.104305.123: 1234: 2:comm            :0077:text"},
      {0x1, 0, nullptr, 0, nullptr, nullptr, "200423.104305:text"},
      {0x2, 0, nullptr, 0, nullptr, nullptr, "200423.104305.123:text"},
      {0x0, 0, nullptr, 0, nullptr, nullptr, ":text"},
      {0x3, 0x10, nullptr, 0, nullptr, nullptr, "200423.104305.123+text"},
      {0x3, 0x20, nullptr, 0, nullptr, nullptr, "200423.104305.123-text"},
      {0x3, 0x30, nullptr, 0, nullptr, nullptr, "200423.104305.123:text"},
      {0x30, 0, "x\\y\\comm.cpp", 0, nullptr, nullptr, ":comm.cpp        :text"},  // line 0 is left out
      {0x10, 0, nullptr, 0, nullptr, nullptr, ":unknown         :text"},
      {0x10, 0, "averyveryverylongname.cpp", 0, nullptr, nullptr, ":averyveryverylon:text"},
      {0x140, 0, nullptr, 0, "idt", "CTX", ":idt:CT:text"},
      {0x140, 0, nullptr, 0, nullptr, nullptr, ":  :text"},
      {0x4C, 0, nullptr, 0, "", "DB", ": 1234: 2:text"},
  };
  // Counts the lines so far, so that the wait below ends only when this case's line has arrived
  // and lines.back() cannot be the previous one.
  std::size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // An argument of -1 leaves its setting as it is; only the print flags change from case to
    // case.
    ASSERT_EQ(ZRWTraceSetAttr(&t, -1, c.printFlags, -1, -1), 0);
    ASSERT_EQ(ZRWTracePrint(c.source, c.line, c.idText, &t, c.lineFlags, 2, c.tag, "text"), 0);
    const auto lines = waitLines(path("p.trc"), ++written);
    ASSERT_EQ(lines.size(), written);
    EXPECT_EQ(lines.back(), c.want);
  }

  // Lines end in CR LF with 0x8000.
  ZRWTraceSetAttr(&t, -1, 0x8003, -1, -1);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "crlf");
  EXPECT_EQ(ZRWTraceClose(&t), 0);
  const std::string all = readFile(path("p.trc"));
  // The last 25 bytes are one line end, 17 bytes of stamp, the separator, the 4 letters and CR LF.
  // Starting at the earlier line end proves that nothing stands before the stamp.
  EXPECT_EQ(all.substr(all.size() - 25), "\n200423.104305.123:crlf\r\n");
}

TEST_F(ZRWTraceTest, TextIsFormattedOrLiteralAndCutAtAWholeCharacter) {
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, path("f.trc").c_str(), nullptr, 0), 0);
  // Without print flags the prefix is the single ':', which keeps the byte counts below simple.
  ZRWTraceSetAttr(&t, -1, 0, -1, -1);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "n=%d %s", 5, "five");
  const char* percent = "100%d %s";  // a literal text, not a format
  ZRWTracePrint(nullptr, 0, nullptr, &t, kZRWTraceLiteral, 1, nullptr, percent);
  const std::string long_text(3000, 'a');
  // The limit is 2047 bytes including the prefix, so of 3000 letters 2046 remain after the ':'.
  ZRWTracePrint(nullptr, 0, nullptr, &t, kZRWTraceLiteral, 1, nullptr, long_text.c_str());
  // ':' and 2045 bytes leave 1 byte: a 2-byte Shift-JIS character does not fit.
  const std::string kana = std::string(2045, 'b') + "\x82\xa0\x82\xa0";
  ZRWTracePrint(nullptr, 0, nullptr, &t, kZRWTraceLiteral, 1, nullptr, kana.c_str());
  // One byte less before it, and the character ends exactly at the limit.
  const std::string fits = std::string(2044, 'c') + "\x82\xa0\x82\xa0";
  ZRWTracePrint(nullptr, 0, nullptr, &t, kZRWTraceLiteral, 1, nullptr, fits.c_str());
  ASSERT_EQ(ZRWTraceClose(&t), 0);  // a close writes every line handed over

  const auto lines = linesOf(path("f.trc"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], ":n=5 five");
  EXPECT_EQ(lines[1], ":100%d %s");
  EXPECT_EQ(lines[2], ":" + std::string(2046, 'a'));
  EXPECT_EQ(lines[3], ":" + std::string(2045, 'b'));
  EXPECT_EQ(lines[4], ":" + std::string(2044, 'c') + "\x82\xa0");
}

// A run of lines is written byte for byte as the same lines printed one by
// one: prefix items, cut at a whole character, line ends, standard output,
// the one-shot stamp, and rotations by size that fall between the run's lines
// (each new file opening with the ID lines).
TEST_F(ZRWTraceTest, ARunOfLinesIsWrittenAsItsLinesOneByOne) {
  // Each case runs twice with the same settings, once through one ZRWTracePrint per text and once
  // through a single ZRWTracePrintLines. The first result is the reference for the second, so no
  // expected text has to be spelled out here.
  struct Case {
    const char* name;
    int32_t attribute;
    int32_t printFlags;
    int32_t lineFlags;
    int32_t maxSize;
    bool stamp;
    bool idLines;
  };
  const Case cases[] = {
      {"follow", 0x2, 0x13F, kZRWTraceSepMinus, 0, false, false},
      {"plain", 0x2, 0x0, 0, 0, false, false},
      {"crlf", 0x2, 0x8003, kZRWTraceSepPlus, 0, false, false},
      {"stamped", 0x2, 0x143, 0, 0, true, false},
      {"stdout", 0x3, 0x3, 0, 0, false, false},
      {"rotating", 0x42, 0x3, 0, 300, false, false},
      {"rotatingWithIdLines", 0x42, 0x109, 0, 300, false, true},
      {"rotatingFollow", 0x42, 0x109, kZRWTraceSepMinus, 300, false, true},
  };
  const std::string banner(40, 'B');
  const char* const idLines[] = {banner.c_str(), "second", nullptr};
  // The long texts hit the limit in different places. In the "stamped" case the prefix takes 25
  // bytes (stamp, "idt", "RX" and separators), leaving 2022: the 2020 letters and exactly one
  // two-byte character. In "follow" the prefix takes 52 bytes, so the cut falls among the letters.
  std::vector<std::string> texts = {"first", "", "100%d %s", std::string(3000, 'a'),
                                    std::string(2020, 'b') + "\x82\xa0\x82\xa0", "last"};
  // Lengths grow by seven dots per item, so the size limit of 300 is passed at varying places in
  // the run.
  for (int i = 0; i < 12; ++i) texts.push_back("item " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 7, '.'));
  std::string run;
  // A run is the texts one after another, each with its terminating NUL, which the size counts
  // too. The empty text is therefore a lone NUL byte, and it must yield a line just as the single
  // print does.
  for (const std::string& text : texts) run.append(text.c_str(), text.size() + 1);
  const int64_t when = ZRWTimeFromDateTime(20210102, 30405);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown[2];
    for (const bool together : {false, true}) {
      // Both ways write the same base name in directories of their own, so file names can be
      // compared as well as contents.
      const fs::path sub = dir_ / c.name / (together ? "run" : "each");
      fs::create_directories(sub);
      ZRWTraceSetDefaults(sub.c_str(), c.attribute, c.printFlags, 9, 0);
      TraceHandle t{};
      ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, "r.trc", nullptr, c.maxSize), 0);
      ASSERT_EQ(ZRWTraceSetId(&t, 77), 0);
      if (c.idLines) {
        ASSERT_EQ(ZRWTraceSetIdLines(&t, idLines), 0);
      }
      if (c.stamp) {
        // Only the first of the single prints uses up the stamp and the rest show the clock. The
        // run has to do the same and must not spread the stamp over its lines.
        ASSERT_EQ(ZRWTraceSetStamp(&t, when, 456), 0);
      }
      if ((c.attribute & kZRWTraceToStdout) != 0) testing::internal::CaptureStdout();
      if (together) {
        // No literal flag is given here, yet "100%d %s" must come out unchanged: the texts of a
        // run are not formats.
        EXPECT_EQ(ZRWTracePrintLines("a/b/src.cpp", 12, "idt", &t, c.lineFlags, 3, "RX", run.data(), run.size()), 0);
      } else {
        for (const std::string& text : texts) {
          EXPECT_EQ(ZRWTracePrint("a/b/src.cpp", 12, "idt", &t, c.lineFlags | kZRWTraceLiteral, 3, "RX", text.c_str()),
                    0);
        }
      }
      // The capture is taken before the close, so the lines must have reached standard output by
      // the time the print calls return.
      if ((c.attribute & kZRWTraceToStdout) != 0) shown[together ? 1 : 0] = testing::internal::GetCapturedStdout();
      ASSERT_EQ(ZRWTraceClose(&t), 0);
    }
    const fs::path each = dir_ / c.name / "each";
    const fs::path together = dir_ / c.name / "run";
    const std::set<std::string> files = namesIn(each);
    // Equal sets of names mean that both ways rotated the same number of times; the contents
    // compared below then show that they did so at the same lines.
    EXPECT_EQ(namesIn(together), files);
    // Lines after '-' never start a new file.
    if (c.maxSize > 0 && c.lineFlags != kZRWTraceSepMinus) {
      EXPECT_GT(files.size(), 3u);
    } else {
      EXPECT_EQ(files.size(), 1u);
    }
    for (const std::string& name : files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(readFile(together / name), readFile(each / name));
    }
    // Guards against a comparison that passes because both ways wrote nothing.
    EXPECT_FALSE(readFile(each / *files.begin()).empty());
    EXPECT_EQ(shown[1], shown[0]);
  }
  // The defaults belong to the process, not to a trace, so the last case's directory and rotation
  // are replaced here.
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x3, 9, 0);
}

TEST_F(ZRWTraceTest, LevelAndAttributeDecideWhetherALineIsWritten) {
  TraceHandle t{};
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x0, 2, 0);
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, path("l.trc").c_str(), nullptr, 0), 0);
  // A line finer than the trace's level is dropped, but that is no error: the result is 0 as for a
  // written line. A line is written when its level is not above the trace's, so level 2 passes at
  // 2 and level 3 does not.
  EXPECT_EQ(ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 3, nullptr, "too fine"), 0);
  EXPECT_EQ(ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 2, nullptr, "level two"), 0);
  ASSERT_EQ(ZRWTraceSetAttr(&t, -1, -1, 5, -1), 0);  // only the level changes
  EXPECT_EQ(ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 3, nullptr, "now shown"), 0);
  ASSERT_EQ(ZRWTraceSetAttr(&t, 0, -1, -1, -1), 0);  // neither stdout nor file
  EXPECT_EQ(ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "nowhere"), 0);
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_EQ(linesOf(path("l.trc")), (std::vector<std::string>{":level two", ":now shown"}));
}

TEST_F(ZRWTraceTest, StandardOutputGetsTheLineToo) {
  TraceHandle t{};
  ZRWTraceSetDefaults(dir_.c_str(), 0x3, 0x3, 9, 0);
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, path("o.trc").c_str(), nullptr, 0), 0);
  testing::internal::CaptureStdout();
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "hello");
  // Read before the close: unlike the file, standard output has the line as soon as the print
  // returns.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "200423.104305.123:hello\n");
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_EQ(linesOf(path("o.trc")), std::vector<std::string>{"200423.104305.123:hello"});
}

// ---- Time stamps --------------------------------------------------------------------

TEST_F(ZRWTraceTest, OneShotStampServesOneLineThenTheClock) {
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, path("s.trc").c_str(), nullptr, 0), 0);
  // The time is the plain number HHMMSS without a leading zero, so 30405 is 03:04:05 and prints as
  // 030405.
  const int64_t when = ZRWTimeFromDateTime(20210102, 30405);
  ASSERT_EQ(ZRWTraceSetStamp(&t, when, 456), 0);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "stamped");
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "clock");
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_EQ(linesOf(path("s.trc")),
            (std::vector<std::string>{"210102.030405.456:stamped", "200423.104305.123:clock"}));
}

TEST_F(ZRWTraceTest, StampFieldsComeFromOneReadingInAHalfHourZone) {
  // In POSIX TZ notation the minus sign means east of Greenwich, so local time is UTC plus 5:30.
  // Minutes as well as hours then differ between the two, and fields mixed from both would show.
  const ScopedTz zone("IST-5:30");
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, path("z.trc").c_str(), nullptr, 0), 0);
  // A stamp whose milliseconds are those of the (UTC) day: only ms % 1000 shows.
  const int64_t when = ZRWTimeFromDateTime(20200423, 104305);
  // Whole seconds times 1000 vanish modulo 1000, so 123 is left whatever the second of the day.
  // The largest possible value, 86399123, still fits an int32_t.
  ZRWTraceSetStamp(&t, when, static_cast<int32_t>((when % 86400) * 1000 + 123));
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "x");

  // The real clock: the line lies between two readings taken around it.
  ZRWTraceSetClock(nullptr);
  // Builds the stamp in the trace's own layout. The fields have fixed widths and leading zeros, so
  // comparing the strings compares the times.
  const auto stampOf = [](int64_t reading, int32_t date, int32_t time) {
    char text[32];
    std::snprintf(text, sizeof text, "%06d.%06d.%03d", date % 1000000, time, static_cast<int>(reading % 1000));
    return std::string(text);
  };
  int32_t date = 0;
  int32_t time = 0;
  const std::string before = stampOf(ZRWSleepClock(&date, &time, nullptr), date, time);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "y");
  // Taken right after the print and before the close: the stamp must date from the call, not from
  // the moment the writer gets to the line.
  const std::string after = stampOf(ZRWSleepClock(&date, &time, nullptr), date, time);
  ASSERT_EQ(ZRWTraceClose(&t), 0);

  const auto lines = linesOf(path("z.trc"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "200423.104305.123:x");
  const std::string stamp = lines[1].substr(0, 17);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

// ---- Files: header, names, rotation -------------------------------------------------

TEST_F(ZRWTraceTest, HeaderLineSaysItsLengthSizeAndText) {
  struct Case {
    const char* name;
    int32_t openFlags;
    int32_t printFlags;
    const char* header;
    int32_t size;
    std::string want;  // the file right after the open
  };
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x3, 9, 5000);
  const Case cases[] = {
      {"a.trc", 0, 0x3, "comm trace", 1000, headerOf(1000, "comm trace") + "\n"},
      {"b.trc", 0, 0x3, nullptr, 0, headerOf(5000, "b.trc") + "\n"},
      {"c.trc", 0, 0x3, "0123456789012345678901234567890123456789", 7,
       headerOf(7, "0123456789012345678901234567890123456") + "\n"},
      {"d.trc", 0, 0x8003, "crlf", 1, headerOf(1, "crlf") + "\r\n"},
      {"e.trc", kZRWTraceOpenNoHeader, 0x3, "none", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaults must be in place before the open, because the print flags already decide
    // whether the header ends in LF or CR LF.
    ZRWTraceSetDefaults(dir_.c_str(), 0x2, c.printFlags, 9, 5000);
    TraceHandle t{};
    ASSERT_EQ(ZRWTraceOpen(&t, c.openFlags, c.name, c.header, c.size), 0);
    const std::string text = readFile(path(c.name));
    EXPECT_EQ(text, c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(text.size(), (c.printFlags & kZRWTracePrintCrLf) != 0 ? 65u : 64u);
    }
    ZRWTraceClose(&t);
  }
  // No size anywhere: the header shows 0x10000000.
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x3, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, 0, "f.trc", nullptr, 0), 0);
  EXPECT_EQ(readFile(path("f.trc")), headerOf(0x10000000, "f.trc") + "\n");
  ZRWTraceClose(&t);
}

// The naming bits consist of a date place and a number. 0x10 puts the date into a directory, 0x20
// in front of the name and 0x30 behind the stem, while 0x40 adds the four-digit generation. Thus
// 0x72 turns abc.dat into abc.200423.0000.dat.
TEST_F(ZRWTraceTest, FileNamesFollowNamingNumberingAndExtension) {
  struct Case {
    int32_t attribute;
    int32_t openFlags;
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {0x02, 0, "abc.log", "abc.log"},
      {0x42, 0, "abc.log", "abc.0000.log"},
      {0x42, 0, "abc.ini", "abc.ini.0000"},  // an unknown extension stays in the stem
      {0x42, 0, "abc", "abc.0000"},
      {0x42, 0, ".trc", ".trc.0000"},
      {0x12, 0, "abc.log", "200423/abc.log"},
      {0x22, 0, "abc.log", "200423.abc.log"},
      {0x32, 0, "abc.trc", "abc.200423.trc"},
      {0x52, 0, "abc.trc", "200423/abc.0000.trc"},
      {0x62, 0, "abc.txt", "200423.abc.0000.txt"},
      {0x72, 0, "abc.dat", "abc.200423.0000.dat"},
      {0x02, 0x40, "abc.trc", "abc.0000.trc"},  // open flags 0x70 replace the naming bits
      {0x72, 0x10, "abc.trc", "200423/abc.trc"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const fs::path sub = dir_ / std::to_string(n++);
    // Only the case's own directory is made here; the dated directory below it is left for the
    // open to create. A directory per case also keeps a file of an earlier case from satisfying
    // the check.
    fs::create_directory(sub);
    ZRWTraceSetDefaults(nullptr, c.attribute, 0x3, 9, 0);
    TraceHandle t{};
    ASSERT_EQ(ZRWTraceOpen(&t, c.openFlags, (sub / c.base).c_str(), nullptr, 0), 0);
    EXPECT_TRUE(fs::is_regular_file(sub / c.want));
    ZRWTraceClose(&t);
  }
}

TEST_F(ZRWTraceTest, SizeRotationKeepsGenerationsAndAReopenContinues) {
  // The digit above the naming bits is the number of generations to keep: 0x342 keeps 3, with
  // numbered names and output to the file.
  ZRWTraceSetDefaults(dir_.c_str(), 0x342, 0x3, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, 0, "x.trc", nullptr, 1000), 0);
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"x.0000.trc"});

  // A line takes 102 bytes with stamp, separator and line end. After the 64-byte header ten lines
  // make 1084 bytes, so a file passes the limit of 1000 with its tenth line, and some thirty lines
  // bring the three rotations.
  const std::string filler(80, '.');
  std::vector<std::set<std::string>> seen;  // the directory after each change
  // The bound of 200 ends the loop if no rotation happens.
  for (int i = 0; i < 200 && !namesIn(dir_).contains("x.0003.trc"); ++i) {
    ASSERT_EQ(ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%03d%s", i, filler.c_str()), 0);
    char text[8];
    std::snprintf(text, sizeof text, ":%03d", i);
    // The directory may be listed only after the line is in a file, since the writer rotates in
    // its own time. Waiting at each turn keeps a step from being missed.
    ASSERT_TRUE(waitForText(dir_, text + filler)) << i;
    const auto names = namesIn(dir_);
    // Records a listing only when it differs from the last one, which leaves the sequence of
    // directory states.
    if (seen.empty() || seen.back() != names) seen.push_back(names);
  }
  const std::vector<std::set<std::string>> want = {
      {"x.0000.trc"},
      {"x.0000.trc", "x.0001.trc"},
      {"x.0000.trc", "x.0001.trc", "x.0002.trc"},
      {"x.0001.trc", "x.0002.trc", "x.0003.trc"},  // 0000 goes as 0003 starts
  };
  EXPECT_EQ(seen, want);
  for (const char* name : {"x.0001.trc", "x.0002.trc", "x.0003.trc"}) {
    SCOPED_TRACE(name);
    const auto lines = linesOf(path(name));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], headerOf(1000, name));
    if (std::string(name) != "x.0003.trc") {
      // A closed generation is larger than the limit, because the line that crosses it still goes
      // into the old file and the next one moves on.
      EXPECT_GT(fs::file_size(path(name)), 1000u);
    }
  }
  ASSERT_EQ(ZRWTraceClose(&t), 0);

  // A reopen continues the highest generation, without a second header.
  ASSERT_EQ(ZRWTraceOpen(&t, 0, "x.trc", nullptr, 1000), 0);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "after reopen");
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"x.0001.trc", "x.0002.trc", "x.0003.trc"}));
  const auto lines = linesOf(path("x.0003.trc"));
  EXPECT_EQ(lines.back(), "200423.104305.123:after reopen");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), headerOf(1000, "x.0003.trc")), 1);
}

TEST_F(ZRWTraceTest, OpenContinuesOnlyTheSameDaysGenerations) {
  // Only the first name matches in day, stem, number and extension. The others have another day, a
  // word for the number, or another extension, and their higher numbers must not win.
  for (const char* name : {"200423.abc.0004.log", "200422.abc.0009.log", "200423.abc.x.log", "200423.abc.0011.bak"}) {
    std::ofstream(dir_ / name) << "old\n";
  }
  ZRWTraceSetDefaults(dir_.c_str(), 0x62, 0x3, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, 0, "abc.log", nullptr, 1000), 0);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "appended");
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  // The trace was opened with a header, yet none appears: a file that already has content is
  // continued as it is.
  EXPECT_EQ(linesOf(dir_ / "200423.abc.0004.log"),
            (std::vector<std::string>{"old", "200423.104305.123:appended"}));
}

TEST_F(ZRWTraceTest, FirstLineAfterMidnightStartsTheNewDaysDirectory) {
  g_time = 235959;
  ZRWTraceSetDefaults(dir_.c_str(), 0x12, 0x3, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, 0, "d.trc", "daily", 0), 0);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "before");
  // No wait stands between the two prints, so the first line may still be queued when the date
  // moves on. It must nevertheless land in the directory of the day on which it was printed.
  g_date = 20200424;
  g_time = 1;
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "after");
  ASSERT_EQ(ZRWTraceClose(&t), 0);

  EXPECT_EQ(linesOf(dir_ / "200423" / "d.trc"),
            (std::vector<std::string>{headerOf(0x10000000, "daily"), "200423.235959.123:before"}));
  EXPECT_EQ(linesOf(dir_ / "200424" / "d.trc"),
            (std::vector<std::string>{headerOf(0x10000000, "daily"), "200424.000001.123:after"}));
}

// Limits the trace to 100 bytes, which a new file's 64-byte header and the 111-byte banner line
// exceed before any ordinary line is written. If the ID lines counted as a reason to rotate, each
// new file would cause another one. The printed line that caused the rotation must follow them in
// the same file.
TEST_F(ZRWTraceTest, IdLinesOpenEveryNewFileAndNeverRotateThemselves) {
  for (const int32_t lockKind : {0, kZRWTraceOpenLockRecord}) {
    SCOPED_TRACE(lockKind);
    const fs::path sub = dir_ / std::to_string(lockKind);
    fs::create_directory(sub);
    ZRWTraceSetDefaults(sub.c_str(), 0x42, 0x109, 9, 0);
    TraceHandle t{};
    // Together the ID lines are longer than the size limit.
    const std::string banner(90, 'B');
    // The list ends at the null pointer, not at the empty text; an empty entry is merely skipped,
    // as the expected file shows.
    const char* const idLines[] = {banner.c_str(), "", "second", nullptr};
    ASSERT_EQ(ZRWTraceOpen(&t, lockKind, "i.trc", nullptr, 100), 0);
    ASSERT_EQ(ZRWTraceSetIdLines(&t, idLines), 0);
    // The temporary string lives until the call returns, so the text must have been formatted by
    // then. With it the first file holds more than 100 bytes, and the next line moves on.
    ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 3, "CT", "%s", std::string(60, 'x').c_str());
    ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 3, "CT", "rotates");
    ASSERT_EQ(ZRWTraceClose(&t), 0);

    EXPECT_EQ(namesIn(sub), (std::set<std::string>{"i.0000.trc", "i.0001.trc"}));
    EXPECT_EQ(linesOf(sub / "i.0001.trc"),
              (std::vector<std::string>{headerOf(100, "i.0001.trc"), "200423.104305: 1:ID:" + banner,
                                        "200423.104305: 1:ID:second", "200423.104305: 3:CT:rotates"}));
  }
}

// ---- Dumps --------------------------------------------------------------------------

TEST_F(ZRWTraceTest, DumpWritesFirstLastAndNonZeroLinesBeforeTheLimit) {
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, path("d.trc").c_str(), nullptr, 0), 0);

  const std::vector<unsigned char> zeros(64, 0);
  ASSERT_EQ(ZRWTraceDump(nullptr, 0, nullptr, &t, 0, 1, nullptr, "zeros", zeros.data(), 64), 0);
  // Serves as an end mark: if this is the third line, the 64 zero bytes gave just two lines, those
  // at 0 and 48.
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "after the dump");
  auto lines = waitLines(path("d.trc"), 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "200423.104305.123:after the dump");
  lines.pop_back();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 18), "200423.104305.123+");
  EXPECT_NE(lines[0].find("[  0]"), std::string::npos);
  EXPECT_EQ(lines[1].substr(0, 18), "200423.104305.123-");
  EXPECT_NE(lines[1].find("[ 48]"), std::string::npos);

  // The dump flags may choose the first separator.
  ZRWTraceDump(nullptr, 0, nullptr, &t, kZRWTraceSepMinus, 1, nullptr, "z", zeros.data(), 8);
  EXPECT_EQ(waitLines(path("d.trc"), 4).back().substr(0, 18), "200423.104305.123-");

  // All four lines have been seen in the file by now, so none of them can arrive after it is
  // emptied and spoil the next count.
  std::filesystem::resize_file(path("d.trc"), 0);
  std::vector<unsigned char> data(128);
  // The values run from 1 to 128, so no line is left out for being zero and only the limit
  // decides. With 32 the lines at 0 and 16 are written, 32 to 96 are dropped, and 112 comes as the
  // last.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i + 1);
  ASSERT_EQ(ZRWTraceSetDumpLimit(&t, 32), 0);
  ASSERT_EQ(ZRWTraceDump(nullptr, 0, nullptr, &t, 0, 1, nullptr, "data", data.data(), 128), 0);
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  lines = linesOf(path("d.trc"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[  0]"), std::string::npos);
  EXPECT_NE(lines[1].find("[ 16]"), std::string::npos);
  EXPECT_NE(lines[2].find("[112]"), std::string::npos);
}

TEST_F(ZRWTraceTest, DumpLinesShareTheStampSetBeforeIt) {
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, path("d.trc").c_str(), nullptr, 0), 0);
  std::vector<unsigned char> data(48, 0xAA);
  // The one-shot stamp serves a whole dump: 48 bytes give three lines with the same stamp, and
  // only the line after them is back on the clock.
  ZRWTraceSetStamp(&t, ZRWTimeFromDateTime(20211231, 235958), 7);
  ASSERT_EQ(ZRWTraceDump(nullptr, 0, nullptr, &t, 0, 1, nullptr, "d", data.data(), 48), 0);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "next");
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  const auto lines = linesOf(path("d.trc"));
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].substr(0, 17), "211231.235958.007") << i;
  EXPECT_EQ(lines[3], "200423.104305.123:next");
}

// ---- References and the table ---------------------------------------------------------

TEST_F(ZRWTraceTest, BadReferencesGiveMinusNineAndGettersZero) {
  TraceHandle closed{};
  std::vector<unsigned char> data(4, 1);
  // Covers a zero-filled record, a null record, and table indexes below, above and inside the
  // range 1 to 256, 17 being a slot nobody opened. The last two getters cannot report an error
  // apart from their value, so they give 0 instead of -9.
  for (const ZRWTraceRef ref : {ZRWTraceRef(&closed), ZRWTraceRef(static_cast<TraceHandle*>(nullptr)),
                                ZRWTraceRef(0), ZRWTraceRef(257), ZRWTraceRef(-1), ZRWTraceRef(17)}) {
    EXPECT_EQ(ZRWTracePrint(nullptr, 0, nullptr, ref, 0, 0, nullptr, "x"), -9);
    EXPECT_EQ(ZRWTraceDump(nullptr, 0, nullptr, ref, 0, 0, nullptr, "x", data.data(), 4), -9);
    EXPECT_EQ(ZRWTraceSetAttr(ref, 1, 1, 1, 1), -9);
    EXPECT_EQ(ZRWTraceSetStamp(ref, 1, 1), -9);
    EXPECT_EQ(ZRWTraceSetId(ref, 1), -9);
    EXPECT_EQ(ZRWTraceSetDumpLimit(ref, 1), -9);
    EXPECT_EQ(ZRWTraceSetIdLines(ref, nullptr), -9);
    EXPECT_EQ(ZRWTraceLock(ref), -9);
    EXPECT_EQ(ZRWTraceUnlock(ref), -9);
    EXPECT_EQ(ZRWTraceGetFd(ref), 0);
    EXPECT_EQ(ZRWTraceGetReserved(ref), 0);
    EXPECT_EQ(ZRWTraceClose(ref), -9);
  }
  EXPECT_EQ(ZRWTraceIndexPrint(nullptr, 0, nullptr, 300, 0, 0, nullptr, "x"), -9);
  EXPECT_EQ(ZRWTraceIndexClose(0), -9);
  EXPECT_EQ(ZRWTraceIndexGetFd(3), 0);
}

TEST_F(ZRWTraceTest, TableSlotsRequestedOrHighestFree) {
  // Index 0 asks for a free slot, and they are given out from the top: 256, then 255. These calls
  // return the slot number.
  const int first = ZRWTraceIndexOpen(0, path("a.trc").c_str(), nullptr, 0);
  const int second = ZRWTraceIndexOpenSimple(0, path("b.trc").c_str());
  EXPECT_EQ(first, 256);
  EXPECT_EQ(second, 255);
  EXPECT_GT(ZRWTraceIndexGetFd(first), 0);

  // With a slot named by the caller success is 0, not the index. A slot in use is refused with -16
  // and leaves its trace as it was; the four lines counted at the end show that no second header
  // reached the file.
  EXPECT_EQ(ZRWTraceOpenSimple(5, 0, path("c.trc").c_str()), 0);
  EXPECT_EQ(ZRWTraceOpenSimple(5, 0, path("c.trc").c_str()), -16);
  EXPECT_EQ(ZRWTraceOpenSimple(257, 0, path("c.trc").c_str()), -9);

  // A failed open gives the slot back.
  EXPECT_EQ(ZRWTraceIndexOpenSimple(0, path("missing/d.trc").c_str()), -2);
  EXPECT_EQ(ZRWTraceOpenSimple(6, 0, path("missing/d.trc").c_str()), -2);
  EXPECT_EQ(ZRWTraceIndexGetFd(6), 0);

  EXPECT_EQ(ZRWTraceIndexSetId(5, 42), 0);
  EXPECT_EQ(ZRWTraceIndexSetAttr(5, 0x2, 0x4, 9, -1), 0);
  // As a format, "%%" becomes one percent sign; the same text printed literally below keeps both
  // signs and the "%d".
  EXPECT_EQ(ZRWTraceIndexPrint("src.cpp", 9, nullptr, 5, 0, 1, nullptr, "v=%d%%", 7), 0);
  const char* literal = "v=%d%%";
  EXPECT_EQ(ZRWTraceIndexPrint("src.cpp", 9, nullptr, 5, kZRWTraceLiteral, 1, nullptr, literal), 0);
  const unsigned char one = 1;
  EXPECT_EQ(ZRWTraceIndexDump(5, nullptr, 0, nullptr, 0, 1, nullptr, "b", &one, 1), 0);
  EXPECT_EQ(ZRWTraceIndexClose(5), 0);
  const auto lines = linesOf(path("c.trc"));
  ASSERT_EQ(lines.size(), 4u);  // header, two lines, one dump line
  EXPECT_EQ(lines[1], ":   42:v=7%");
  EXPECT_EQ(lines[2], ":   42:v=%d%%");

  EXPECT_EQ(ZRWTraceIndexClose(5), -9);
  EXPECT_EQ(ZRWTraceIndexClose(first), 0);
  // After slot 256 is closed it is again the highest free one, although 255 is still in use.
  EXPECT_EQ(ZRWTraceIndexOpenSimple(0, path("e.trc").c_str()), 256);
  EXPECT_EQ(ZRWTraceIndexClose(256), 0);
  EXPECT_EQ(ZRWTraceIndexClose(second), 0);
}

TEST_F(ZRWTraceTest, OpenEdgeCases) {
  TraceHandle t{};
  t.owner = 1;
  t.fd = 99;  // a record from before is zero-filled, never trusted
  EXPECT_EQ(ZRWTraceOpenSimple(&t, 0, path("missing/x.trc").c_str()), -2);
  EXPECT_EQ(t.owner, 0);
  EXPECT_EQ(t.fd, 0);
  EXPECT_EQ(t.index, 0);

  // An empty base name opens no file: the record is open, yet not for lines.
  EXPECT_EQ(ZRWTraceOpenSimple(&t, 0, (dir_.string() + "/").c_str()), 0);
  EXPECT_EQ(t.fd, 0);
  EXPECT_EQ(ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 0, nullptr, "x"), -9);
  EXPECT_EQ(ZRWTraceClose(&t), 0);

  // Paths that do not fit the record are refused, never cut.
  const std::string longDir = dir_.string() + "/" + std::string(300, 'd');
  EXPECT_EQ(ZRWTraceOpenSimple(&t, 0, (longDir + "/x.trc").c_str()), -38);
  EXPECT_EQ(ZRWTraceOpenSimple(&t, 0, path(std::string(300, 'n')).c_str()), -38);

  // The ID number is the process ID unless set; the spare word stays 0.
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x4, 9, 0);
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, "id.trc", nullptr, 0), 0);
  // A record of the caller's own has index -1, which tells it from a table slot; a failed open
  // above left 0 instead.
  EXPECT_EQ(t.owner, 1);
  EXPECT_EQ(t.index, -1);
  EXPECT_EQ(ZRWTraceGetReserved(&t), 0);
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 0, nullptr, "x");
  EXPECT_EQ(ZRWTraceClose(&t), 0);
  char want[32];
  std::snprintf(want, sizeof want, ":%5d:x", static_cast<int>(::getpid()));
  EXPECT_EQ(linesOf(path("id.trc")).back(), want);
  // The close cleared the record, so a second one is refused like any closed reference.
  EXPECT_EQ(ZRWTraceClose(&t), -9);
}

// ---- Removing old generations ----------------------------------------------------------

TEST_F(ZRWTraceTest, AFileStillOpenIsDeletedLaterFromThePendingList) {
  ZRWTraceSetDefaults(dir_.c_str(), 0x142, 0x3, 9, 0);  // keep 1
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, 0, "x.trc", nullptr, 100), 0);
  // Another trace writes generation 0 as well.
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x3, 9, 0);
  TraceHandle other{};
  ASSERT_EQ(ZRWTraceOpen(&other, 0, "x.0000.trc", nullptr, 0), 0);

  // The second line moves to generation 1, and generation 0 is to go.
  for (int i = 0; i < 2; ++i) ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%060d", i);
  // Header and first line make 64 + 79 = 143 bytes, more than 100, so the second line, the one
  // ending in 1, goes to generation 1. Once it is visible the old file is due for removal, but the
  // other trace has it open.
  ASSERT_TRUE(waitForText(dir_, std::string(59, '0') + "1"));
  EXPECT_EQ(namesIn(dir_), (std::set<std::string>{"x.0000.trc", "x.0001.trc"}));
  ZRWTraceClose(&other);  // a close tries the pending deletions again
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"x.0001.trc"});
  ZRWTraceClose(&t);
}

TEST_F(ZRWTraceTest, OldGenerationThatIsASymbolicLinkIsNeverFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "victim") << "keep\n";
  fs::create_directory(dir_ / "t");
  fs::create_symlink(outside / "victim", dir_ / "t" / "x.0001.trc");
  // Generation 2 is the highest, so the open continues it with 4 bytes in it. Two lines of 79
  // bytes bring it to 162, past the limit of 100, and the third starts 0003. Keeping 2 generations
  // makes 0001, the link, the one to remove.
  std::ofstream(dir_ / "t" / "x.0002.trc") << "old\n";

  ZRWTraceSetDefaults((dir_ / "t").c_str(), 0x242, 0x3, 9, 0);  // keep 2
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, 0, "x.trc", nullptr, 100), 0);
  for (int i = 0; i < 3; ++i) ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%060d", i);
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  // Without this rotation no removal would have been due, and the two checks below would prove
  // nothing.
  ASSERT_TRUE(fs::exists(dir_ / "t" / "x.0003.trc"));
  EXPECT_EQ(readFile(outside / "victim"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "t" / "x.0001.trc"));
}

// Removal of old files by others (the controller's housekeeping): only a
// regular file older than the limit that no trace has open; a link is
// neither followed nor removed.
TEST_F(ZRWTraceTest, RemoveFileTakesOnlyOldClosedRegularFiles) {
  const int64_t limit = 2'000'000'000;
  const auto age = [&](const char* name, int64_t mtime) {
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  };
  const auto make = [&](const char* name, int64_t mtime) {
    // The stream is a temporary that closes at the end of this statement. The file time must be
    // set after that, since the write would change it again.
    std::ofstream(dir_ / name) << "x\n";
    age(name, mtime);
  };
  make("old", limit - 1);
  // Exactly at the limit: a file must be strictly older to be removed.
  make("new", limit);
  make("target", limit - 1);
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_directory(dir_ / "dir");
  age("dir", limit - 1);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, 0, path("held.trc").c_str(), nullptr, 0), 0);
  // Aged only after the open, because writing the header sets the file's time to now.
  age("held.trc", limit - 1);

  // A result of 0 means that the file is gone, which includes one that never existed; 1 means that
  // it was left because of its age or kind, and -16 that a trace has it open.
  const struct {
    const char* name;
    int result;
    bool gone;
  } cases[] = {{"old", 0, true},    {"new", 1, false},     {"link", 1, false},
               {"dir", 1, false},   {"held.trc", -16, false}, {"missing", 0, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(ZRWTraceRemoveFile(path(c.name).c_str(), limit), c.result) << c.name;
    // symlink_status looks at the link itself; a plain exists() would follow it to the target.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / c.name)), !c.gone) << c.name;
  }
  EXPECT_TRUE(fs::exists(dir_ / "target"));
  ZRWTraceClose(&t);
  EXPECT_EQ(ZRWTraceRemoveFile(path("held.trc").c_str(), limit), 0);
  EXPECT_EQ(ZRWTraceRemoveFile(nullptr, limit), -1);
}

// ---- Locks and concurrency --------------------------------------------------------------

class ZRWTraceLockTest : public ZRWTraceTest, public ::testing::WithParamInterface<int32_t> {};

// Eight threads share one trace and write 2400 different lines, about 18 KB, into files limited to
// 4000 bytes, so several rotations fall into the run. A lost or torn line shows up either in the
// shape check or in the final count.
TEST_P(ZRWTraceLockTest, ThreadsWriteWholeLinesAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  ZRWTraceSetDefaults(dir_.c_str(), 0x42, 0x0, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, GetParam(), "m.trc", nullptr, 4000), 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    // The thread's number is captured by value because the loop goes on changing it, whereas all
    // threads must use the one trace.
    threads.emplace_back([&t, k] {
      for (int i = 0; i < kLines; ++i) ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "T%d %d", k, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(ZRWTraceClose(&t), 0);

  std::set<std::string> got;
  const auto names = namesIn(dir_);
  EXPECT_GE(names.size(), 4u);
  for (const auto& name : names) {
    const auto lines = linesOf(dir_ / name);
    ASSERT_FALSE(lines.empty());
    // Each new file must begin with its header, even when several threads reach the limit
    // together.
    EXPECT_EQ(lines[0], headerOf(4000, name));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_TRUE(shaped(lines[i], ":T? +") && lines[i][2] >= '0' && lines[i][2] < '0' + kThreads)
          << name << ": " << lines[i];
      got.insert(lines[i]);
    }
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_P(ZRWTraceLockTest, LockIsRecursiveAndKeepsOtherThreadsOut) {
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x0, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, GetParam() | kZRWTraceOpenNoHeader, "r.trc", nullptr, 0), 0);
  // What another thread finds: the in-process lock, and with a named mutex
  // that mutex as well.
  const auto othersAreOut = [&] {
    int lockResult = 0;
    int mutexResult = -1;
    // The attempt needs a thread of its own: the lock is recursive, so the holder's thread would
    // get it again and the check would say nothing.
    std::thread([&] {
      lockResult = ZRWThreadLock(&t.lock, kZRWLockTry);
      // A lock obtained by the attempt is given back at once, so the check does not itself shut
      // others out.
      if (lockResult == 0) ZRWThreadUnlock(&t.lock, 0);
      if ((GetParam() & kZRWTraceOpenLockRecord) == 0) {
        ZRWMutexRecord m{};
        // The named mutex goes by the path of the trace's file, which is how traces on the same
        // file find the same mutex.
        const std::string name = (dir_ / "r.trc").string();
        ZRWResourceOpen(&m, 0, name.c_str());
        mutexResult = ZRWResourceLock(&m, kZRWResourceTry, 0);
        if (mutexResult == 0) ZRWResourceUnlock(&m, 0);
        ZRWResourceClose(&m, 0);
      }
    }).join();
    return lockResult != 0 && ((GetParam() & kZRWTraceOpenLockRecord) != 0 || mutexResult != 0);
  };

  ASSERT_EQ(ZRWTraceLock(&t), 0);
  EXPECT_TRUE(othersAreOut());
  EXPECT_EQ(ZRWTraceLock(&t), 0);
  // A print by the holder must neither block on the lock nor release it; the same goes for the
  // next one, whose flag says that the lock is already held.
  EXPECT_EQ(ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "inside"), 0);
  EXPECT_EQ(ZRWTracePrint(nullptr, 0, nullptr, &t, kZRWTraceLockHeld, 1, nullptr, "held"), 0);
  EXPECT_EQ(ZRWTraceUnlock(&t), 0);
  // Two locks need two unlocks: after the first one the others are still kept out.
  EXPECT_TRUE(othersAreOut());
  EXPECT_EQ(ZRWTraceUnlock(&t), 0);
  EXPECT_FALSE(othersAreOut());
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_EQ(linesOf(dir_ / "r.trc"), (std::vector<std::string>{":inside", ":held"}));
}

INSTANTIATE_TEST_SUITE_P(LockKinds, ZRWTraceLockTest, ::testing::Values(0, kZRWTraceOpenLockRecord),
                         [](const auto& info) { return info.param == 0 ? "NamedMutex" : "LockRecord"; });

TEST_F(ZRWTraceTest, NamedMutexHeldElsewhereTimesOutAndTheLineIsStillWritten) {
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x0, 9, 0);
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, "n.trc", nullptr, 0), 0);
  ChildProcess holder({PELMORA_BINARY_DIR "/zrw_mutex_holder", (dir_ / "n.trc").string(), "create"},
                      ChildProcess::Output::kPipe);
  // The child reports once it holds the mutex. Without this wait the lock below could come first
  // and succeed.
  ASSERT_EQ(holder.FirstLine(), "locked");

  ZRWTraceSetLockWait(50);
  EXPECT_LT(ZRWTraceLock(&t), 0);
  // The unlock succeeds even though the lock failed, so a caller may pair the two calls whatever
  // the lock returned.
  EXPECT_EQ(ZRWTraceUnlock(&t), 0);
  EXPECT_EQ(ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "without the lock"), 0);

  holder.Kill();  // the reopened mutex is taken over from the dead owner
  // The writer thread has written its line (with or without the mutex), and
  // the wait is generous: what is tested is the take-over, not the clock.
  EXPECT_EQ(waitLines(dir_ / "n.trc", 1), std::vector<std::string>{":without the lock"});
  ZRWTraceSetLockWait(10'000);
  EXPECT_EQ(ZRWTraceLock(&t), 0);
  EXPECT_EQ(ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "with it"), 0);
  EXPECT_EQ(ZRWTraceUnlock(&t), 0);
  ASSERT_EQ(ZRWTraceClose(&t), 0);
  EXPECT_EQ(linesOf(dir_ / "n.trc"), (std::vector<std::string>{":without the lock", ":with it"}));
}

// This process and a child each write 400 lines to the same rotating files. Both pass the same
// size, and the explicit header text makes a file's first line the same whichever process started
// it. A header or a torn line further down fails the shape check.
TEST_F(ZRWTraceTest, TwoProcessesShareOneRotatingTrace) {
  constexpr int kLines = 400;
  ZRWTraceSetDefaults(nullptr, 0x42, 0x0B, 9, 0);
  TraceHandle t{};
  const std::string file = path("p.trc");
  ASSERT_EQ(ZRWTraceOpen(&t, 0, file.c_str(), "writer", 3000), 0);
  ChildProcess writer({PELMORA_BINARY_DIR "/zrw_trace_writer", file, "B", std::to_string(kLines), "3000"},
                      ChildProcess::Output::kPipe);
  for (int i = 0; i < kLines; ++i) ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "A %d", i);
  // The child's lines may be counted only once it has said that it is done; the close then brings
  // this process's own lines to the files.
  ASSERT_EQ(writer.FirstLine(), "done");
  ZRWTraceClose(&t);

  std::set<std::string> got;
  for (const auto& name : namesIn(dir_)) {
    const auto lines = linesOf(dir_ / name);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], headerOf(3000, "writer")) << name;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      ASSERT_TRUE(shaped(lines[i], "999999.999999.999: 1:? +") && (lines[i][21] == 'A' || lines[i][21] == 'B'))
          << name << ": " << lines[i];
      // Position 21 is where the text starts: 17 bytes of stamp, the separator, two of level and
      // another separator. Keeping only "A 5" or "B 5" makes the lines of both writers distinct,
      // whatever their stamps: 2 * 400 in all.
      got.insert(lines[i].substr(21));
    }
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(2 * kLines));
}

// The threads of this process, by task ID.
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) ids.insert(task.path().filename().string());
  return ids;
}

// Voluntary switches of the threads of this process that are not among
// before (a thread that sleeps makes none).
long switchesOfThreadsSince(const std::set<std::string>& before) {
  long total = 0;
  for (const std::string& id : threadIds()) {
    if (before.count(id) != 0) continue;
    // A thread may end between the listing and this read. The stream then fails to open, the loop
    // finds no line, and the thread adds nothing.
    std::ifstream in(fs::path("/proc/self/task") / id / "status");
    for (std::string line; std::getline(in, line);) {
      // The name must stand at the start of the line, which keeps out the
      // nonvoluntary_ctxt_switches entry. It is 24 characters long with its colon, so the number
      // follows from there, and stol skips the blank space before it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// While lines keep coming the writer looks at its queue every little while
// without being woken; once they stop it soon sleeps until it is woken, so
// an idle trace costs no time, and the next line still reaches the file.
TEST_F(ZRWTraceTest, AnIdleTraceSoonCostsNoWakeUps) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts a thread of its own with the first thread, and it wakes by itself";
#endif
  ZRWTraceSetDefaults(dir_.c_str(), 0x2, 0x0, 9, 0);
  // The writer's thread starts with the first line; threads that were there
  // before (a sanitizer's own among them) are not watched.
  const std::set<std::string> before = threadIds();
  TraceHandle t{};
  ASSERT_EQ(ZRWTraceOpen(&t, kZRWTraceOpenNoHeader, "idle.trc", nullptr, 0), 0);
  for (int i = 0; i < 100; ++i) ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "%d", i);
  ASSERT_EQ(waitLines(dir_ / "idle.trc", 100).size(), 100u);
  // Settled: a whole window of 200 ms in which the writer never woke (the
  // first look only starts the first window).
  long seen = -1;
  const bool settled = pelmora_test::waitUntil(
      [&] {
        const long now = switchesOfThreadsSince(before);
        const bool still = now == seen;
        seen = now;
        return still;
      },
      kWriterDeadline, std::chrono::milliseconds(200));
  EXPECT_TRUE(settled) << "the writer still wakes with nothing to write";
  ZRWTracePrint(nullptr, 0, nullptr, &t, 0, 1, nullptr, "after");
  const auto lines = waitLines(dir_ / "idle.trc", 101);
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines.back(), ":after");
  ASSERT_EQ(ZRWTraceClose(&t), 0);
}

}  // namespace
