// The scenario script loader and line reader on real files.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "EngineTestUtil.h"

namespace {

using namespace enginetest;

// Exercises script loading and line reading through the global g_zrsScript. load() writes a file,
// puts its name in the global path and loads it; readAll() then drains the logical lines until the
// reader returns non-zero. Tests look at the same global directly to check what a load stores,
// resets or drops at its limits. Because that state outlives a test, TearDown clears it before the
// base class cleans up. The limit warnings need a started engine, so they are tested by reloading
// a running script.
class ScriptFile : public EngineTest {
 protected:
  // Loads text as the script; the load's result.
  int32_t load(const std::string& text) {
    writeFile(dir_ / "s.ssl", text);
    // Clears the whole array, so nothing of a longer earlier path stays behind the new terminator.
    std::memset(g_zrsScript.path, 0, sizeof g_zrsScript.path);
    std::strcpy(g_zrsScript.path, (dir_ / "s.ssl").c_str());
    return ZRSAppScriptLoad();
  }
  // Every logical line with the number of its first physical line.
  static std::vector<std::pair<int32_t, std::string>> readAll() {
    std::vector<std::pair<int32_t, std::string>> out;
    // currentLine is read after each successful call, so it already belongs to the line just
    // returned.
    char line[8192];
    while (ZRSAppScriptReadLine(line, sizeof line) == 0) out.emplace_back(g_zrsScript.currentLine, line);
    return out;
  }
  void TearDown() override {
    ZRSAppScriptClear();
    std::memset(g_zrsScript.path, 0, sizeof g_zrsScript.path);
    EngineTest::TearDown();
  }
};

using Read = std::vector<std::pair<int32_t, std::string>>;

TEST_F(ScriptFile, LogicalLines) {
  struct Case {
    const char* name;
    std::string text;
    Read want;
  };
  const Case cases[] = {
      {"continuation onto a comment line", "SEND S1F1 \\\n// note\nA=1\n", {{1, "SEND S1F1"}, {3, "A=1"}}},
      {"continuation joins without a blank", "PRINT abc \\\ndef\nX\n", {{1, "PRINT abcdef"}, {3, "X"}}},
      {"CR LF", "SEND S1F1 \\\r\n// note\r\nA=1\r\n", {{1, "SEND S1F1"}, {3, "A=1"}}},
      {"CR LF continuation", "PRINT abc \\\r\ndef\r\n", {{1, "PRINT abcdef"}}},
      {"comment outside quotes only", "PRINT \"a//b\" // c\n", {{1, "PRINT \"a//b\""}}},
      {"backslash before a comment", "PRINT a \\ // more\nb\n", {{1, "PRINT ab"}}},
      {"blanks at both ends", "  \tIF x THEN \t \nEND", {{1, "  \tIF x THEN"}, {2, "END"}}},
      {"empty line ends a continuation", "PRINT a\\\n\nB\n", {{1, "PRINT a"}, {3, "B"}}},
      {"continued at the end of the file", "PRINT a\\", {{1, "PRINT a"}}},
      // 0x95 0x5C is one character whose second byte is a backslash.
      {"trail byte 0x5C", "PRINT \x95\x5C\nNEXT\n", {{1, "PRINT \x95\x5C"}, {2, "NEXT"}}},
      {"trail byte 0x5C then a backslash", "PRINT \x95\x5C\\\nNEXT\n", {{1, "PRINT \x95\x5CNEXT"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(load(c.text), 0);
    // The whole list is compared, so a surplus line at the end fails as well as a wrong one.
    EXPECT_EQ(readAll(), c.want);
  }
}

TEST_F(ScriptFile, LoadResults) {
  std::memset(g_zrsScript.path, 0, sizeof g_zrsScript.path);
  EXPECT_EQ(ZRSAppScriptLoad(), -1);
  std::strcpy(g_zrsScript.path, (dir_ / "none.ssl").c_str());
  EXPECT_EQ(ZRSAppScriptLoad(), E_NOENT);

  // Seeds three fields with values a fresh load would not leave, to tell what is kept from what is
  // reset.
  g_zrsScript.receiveWait = 7;
  g_zrsScript.integers[3] = 5;
  g_zrsScript.reserve.count = 2;
  ASSERT_EQ(load("A\nB\n"), 0);
  EXPECT_EQ(g_zrsScript.receiveWait, 7);  // kept
  EXPECT_EQ(g_zrsScript.reserve.count, 0);
  // INT64_MIN marks an integer variable as unset; -1e308 does the same for reals.
  EXPECT_EQ(g_zrsScript.integers[3], INT64_MIN);
  EXPECT_EQ(g_zrsScript.reals[99], -1e308);
  EXPECT_STREQ(g_zrsScript.strings[0], "");
  EXPECT_NE(g_zrsScript.inbox.body, nullptr);
  EXPECT_EQ(g_zrsScript.lineCount, 2);
  // lineOffsets is zero-based and points into one text block, where each line keeps its newline
  // and has its own terminator.
  EXPECT_STREQ(g_zrsScript.text + g_zrsScript.lineOffsets[1], "B\n");
  ZRSAppScriptClear();
  EXPECT_EQ(g_zrsScript.inbox.body, nullptr);
}

TEST_F(ScriptFile, Limits) {
  std::string text;
  // Writes L0 to L10000, one line too many; the last one kept is L9999 at index 9999.
  for (int i = 0; i < 10001; ++i) text += "L" + std::to_string(i) + "\n";
  ASSERT_EQ(load(text), 0);
  EXPECT_EQ(g_zrsScript.lineCount, 10000);
  EXPECT_STREQ(g_zrsScript.text + g_zrsScript.lineOffsets[9999], "L9999\n");

  // A long line becomes several stored lines, never cut inside a character.
  std::string longLine(4094, 'a');
  // The double-byte character takes bytes 4095 and 4096. A cut after 4095 bytes would split it and
  // leave 0x5C to be read as a backslash.
  longLine += "\x95\x5C";
  longLine += std::string(1000, 'b');
  ASSERT_EQ(load(longLine + "\nEND\n"), 0);
  ASSERT_EQ(g_zrsScript.lineCount, 3);
  EXPECT_EQ(std::strlen(g_zrsScript.text + g_zrsScript.lineOffsets[0]), 4094u + 1u);
  EXPECT_EQ(std::string(g_zrsScript.text + g_zrsScript.lineOffsets[1], 2), "\x95\x5C");
  EXPECT_STREQ(g_zrsScript.text + g_zrsScript.lineOffsets[2], "END\n");

  // The text stays below 1 MiB: lines beyond it are dropped.
  const std::string line(4000, 'c');
  text.clear();
  for (int i = 0; i < 300; ++i) text += line + "\n";
  ASSERT_EQ(load(text), 0);
  // A stored line takes 4000 letters, a newline and a terminator, 4002 bytes. 1048575 / 4002 gives
  // 262 whole lines of the 300.
  EXPECT_EQ(g_zrsScript.lineCount, static_cast<int32_t>((kZRSAppScriptTextSize - 1) / 4002));
}

// A script cut at a limit still loads as far as it fits; the user is told
// which file and from where on, at the start and at each reload.
class ScriptLimits : public ScriptEngineTest {};

TEST_F(ScriptLimits, ScriptCutAtALimitIsToldWithItsFile) {
  ASSERT_NO_FATAL_FAILURE(startScript("PROG MAIN\nEND\n"));
  const std::string path = (dir_ / "cut.ssl").string();
  std::string lines;
  // Two-byte lines keep the text far below 1 MiB, so only the line count can reach its limit.
  for (int i = 0; i < 10000; ++i) lines += "L\n";
  const std::string wide(4000, 'c');
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += wide + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string warning;  // empty: none
    int32_t kept;
  };
  const Case cases[] = {
      {"10,000 lines fit", lines, "", 10000},
      {"10,001 lines", lines + "L\n",
       "Warning: script file " + path + " has more than 10000 lines: the lines after line 10000 are ignored", 10000},
      {"1 MiB of text", bytes,
       "Warning: script file " + path + " has more than 1048576 bytes of text: the lines after line 262 are ignored",
       262},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so the counts below cover this reload alone.
    Lines::instance().clear();
    writeFile(path, c.text);
    ASSERT_EQ(ZRSAppReloadScript(0, &info_, path.c_str()), 0);
    EXPECT_EQ(g_zrsScript.lineCount, c.kept);
    EXPECT_EQ(Lines::instance().count("Warning:"), c.warning.empty() ? 0u : 1u) << Lines::instance().text();
    if (!c.warning.empty()) {
      // Including the CR LF in the search proves that nothing follows the expected text on its
      // line.
      EXPECT_EQ(Lines::instance().count(c.warning + "\r\n"), 1u) << Lines::instance().text();
    }
  }
}

TEST_F(ScriptFile, RewindAndTokens) {
  ASSERT_EQ(load("X\nY\nPROG A\nZ\n"), 0);
  g_zrsScript.programLine = 3;
  EXPECT_EQ(ZRSAppScriptRewind(1), 1);
  EXPECT_EQ(g_zrsScript.nextLine, 2);
  char line[256];
  ASSERT_EQ(ZRSAppScriptNextLine(0, line, sizeof line), 0);
  EXPECT_STREQ(line, "PROG A");
  EXPECT_EQ(g_zrsScript.currentLine, 3);
  EXPECT_EQ(ZRSAppScriptTop(0), 0);
  EXPECT_EQ(g_zrsScript.nextLine, 0);

  // Runs of blanks, tabs, semicolons and commas outside quotes become one \x01 between arguments;
  // the quotes go, but the blank inside them stays.
  std::strcpy(line, "  send;;  S1F1, \"a b\"\tx  ");
  char keyword[kZRSAppNameSize];
  ZRSAppScriptPrepLine(line, keyword);
  EXPECT_STREQ(keyword, "SEND");
  // The literal is split because \x01 followed directly by "a" would be read as a longer hex
  // escape.
  EXPECT_STREQ(line, "S1F1\x01" "a b\x01x");

  char text[] = "abc \t;\x01; ";
  // Trims in place, so each call works on what the last one left. Bit 1 takes the final blank (9
  // to 8 characters); with 4 and 0x80 the semicolons and the \x01 go but the tab stops it at 5;
  // bit 2 then lets the tab go, leaving 3.
  EXPECT_EQ(ZRSAppScriptTrimRight(1, text), 8);
  EXPECT_EQ(ZRSAppScriptTrimRight(1 | 4 | 0x80, text), 5);
  EXPECT_EQ(ZRSAppScriptTrimRight(1 | 2 | 4, text), 3);
  EXPECT_STREQ(text, "abc");
}

}  // namespace
