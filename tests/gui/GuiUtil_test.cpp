/*
 * Checks the GUI helper functions without any window, on plain values, temporary directories and a
 * settings file. The fixture supplies a fixed screen size through a callback and a settings file
 * through a profile app; the helpers that read and write settings take no app argument, yet work
 * on the one the fixture holds. Most tests run a table of inputs with the expected results.
 * Outputs are often preset to a marker value, so that a failing call can be seen to leave them
 * alone. The scale factors and the screen callback are process-wide and are set again before each
 * fixture test.
 */
#include "GuiUtil.h"

#include "GuiTempDir.h"
#include "Profile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {

// The usable screen of these tests: 1920 x 1040.
GuiSize fullHd() { return GuiSize{1920, 1040}; }

// Fixture for the tests that depend on the scale factors, the screen size or the settings. The
// screen callback is taken out again afterwards; the factors are not, but SetUp gives them fresh
// values.
class GuiUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dDpiScaleX = 1.0;
    g_dDpiScaleY = 1.0;
    SetUsableScreenSizeFunc(&fullHd);
  }
  void TearDown() override { SetUsableScreenSizeFunc(nullptr); }
  // A profile app on a settings file of the given contents.
  std::string settings(const std::string& text) {
    // Each call overwrites the same s.ini and points app_ at it, so a test can change the settings
    // half way by calling this again.
    const std::string f = dir_.write("s.ini", text);
    app_.SetProfileFile(f);
    return f;
  }
  // Declared before app_ and so destroyed after it: the settings file's directory outlives the app
  // that uses it.
  GuiTempDir dir_;
  ProfileApp app_;
};

TEST_F(GuiUtilTest, DpiScaling) {
  g_dDpiScaleX = 1.25;
  EXPECT_EQ(DpiScaleX(852), 1065);
  g_dDpiScaleY = 1.5;
  // 155 * 1.5 is 232.5, and the fraction is dropped, not rounded.
  EXPECT_EQ(DpiScaleY(155), 232);
  EXPECT_EQ(DpiScaleY(-155), -232);  // toward zero

  // The factor is the resolution over 96, times the measured text width over the reference width:
  // 144 / 96 * 1500 / 1500 = 1.5.
  EXPECT_EQ(InitDpiScale(144, 144, 1500, 1500), 0);
  EXPECT_DOUBLE_EQ(g_dDpiScaleX, 1.5);
  EXPECT_DOUBLE_EQ(g_dDpiScaleY, 1.5);
  // A wider font widens the horizontal factor only.
  EXPECT_EQ(InitDpiScale(96, 96, 1750, 1500), 0);
  EXPECT_NEAR(g_dDpiScaleX, 1750.0 / 1500.0, 1e-12);
  EXPECT_DOUBLE_EQ(g_dDpiScaleY, 1.0);
  // Failed mapping: the factors stay.
  EXPECT_EQ(InitDpiScale(96, 96, 0, 1500), -1);
  EXPECT_EQ(InitDpiScale(0, 96, 1500, 1500), -1);
  EXPECT_NEAR(g_dDpiScaleX, 1750.0 / 1500.0, 1e-12);

  g_dDpiScaleX = 1.25;
  g_dDpiScaleY = 1.5;
  GuiRect r{10, 10, 101, 101};
  // Each edge is scaled by itself: 10 * 1.25 gives 12 and 101 * 1.25 gives 126. Scaling the width
  // of 91 instead would give 113 and a right edge of 125.
  DpiScaleRect(&r);
  EXPECT_EQ(r.left, 12);
  EXPECT_EQ(r.right, 126);
  EXPECT_EQ(r.top, 15);
  EXPECT_EQ(r.bottom, 151);
}

TEST_F(GuiUtilTest, FitRectToScreen) {
  // A rectangle larger than the screen is cut to the screen's size, a smaller one is moved without
  // changing its size. For example 1500 to 2000 ends 80 beyond 1920 and becomes 1420 to 1920. The
  // INT_MIN and INT_MAX rows need the width worked out in more than 32 bits, since INT_MAX -
  // INT_MIN does not fit an int.
  struct Case {
    GuiRect in;
    GuiRect want;
  } cases[] = {
      {{0, 0, 3000, 500}, {0, 0, 1920, 500}},        // wider than the screen
      {{-50, 10, 750, 400}, {0, 10, 800, 400}},      // off the left edge
      {{1500, 10, 2000, 400}, {1420, 10, 1920, 400}},  // off the right edge
      {{100, -20, 500, 80}, {100, 0, 500, 100}},     // off the top
      {{100, 900, 500, 1100}, {100, 840, 500, 1040}},  // off the bottom
      {{100, 0, 500, 2000}, {100, 0, 500, 1040}},    // taller
      {{10, 20, 30, 40}, {10, 20, 30, 40}},          // on the screen
      {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {0, 0, 1920, 1040}},  // no overflow
      {{INT_MIN, 0, INT_MIN + 10, 10}, {0, 0, 10, 10}},
      {{INT_MAX - 10, 0, INT_MAX, 10}, {1910, 0, 1920, 10}},
  };
  for (const Case& c : cases) {
    GuiRect r = c.in;
    WindowPlacement wp;
    // An arbitrary start value: the call must replace it with kShowNormal and fill in the length
    // and the normal rectangle as well.
    wp.showCmd = 9;
    FitRectToScreen(&r, &wp);
    EXPECT_EQ(r.left, c.want.left);
    EXPECT_EQ(r.top, c.want.top);
    EXPECT_EQ(r.right, c.want.right);
    EXPECT_EQ(r.bottom, c.want.bottom);
    EXPECT_EQ(wp.length, sizeof(WindowPlacement));
    EXPECT_EQ(wp.showCmd, kShowNormal);
    EXPECT_EQ(wp.rcNormalPosition.left, c.want.left);
    EXPECT_EQ(wp.rcNormalPosition.bottom, c.want.bottom);
  }
}

TEST_F(GuiUtilTest, WindowPlacementRoundTrip) {
  // Pos is stored as left, right, top, bottom, which is not the order of GuiRect's members. "100,
  // 900, 50, 650" therefore means left 100, top 50, right 900, bottom 650. Blanks around the
  // numbers and the equals sign are accepted, as section D shows.
  settings("[MainFrm]\nPos=100, 900, 50, 650\nShow=0\n[B]\nPos=1,2,3\nShow=11\n[C]\nPos=x\n"
           "[D]\nPos = -10 , 790,0,600\nShow=3\n[E]\nPos=1,2,3,4\nShow=-2\n");
  WindowPlacement wp;
  ASSERT_EQ(GetProfileWindowPlacement("MainFrm", "Show", "Pos", &wp), 0);
  EXPECT_EQ(wp.rcNormalPosition.left, 100);
  EXPECT_EQ(wp.rcNormalPosition.top, 50);
  EXPECT_EQ(wp.rcNormalPosition.right, 900);
  EXPECT_EQ(wp.rcNormalPosition.bottom, 650);
  EXPECT_EQ(wp.showCmd, 1u);  // Show=0
  // Anything but a full set of four numbers fails the whole call, even when Show is present.
  EXPECT_EQ(GetProfileWindowPlacement("B", "Show", "Pos", &wp), -1);  // three numbers
  EXPECT_EQ(GetProfileWindowPlacement("C", "Show", "Pos", &wp), -1);
  EXPECT_EQ(GetProfileWindowPlacement("Missing", "Show", "Pos", &wp), -1);
  ASSERT_EQ(GetProfileWindowPlacement("D", "Show", "Pos", &wp), 0);
  // The stored -10 to 790 is shifted right by 10, so the width of 800 stays.
  EXPECT_EQ(wp.rcNormalPosition.left, 0);  // moved onto the screen
  EXPECT_EQ(wp.rcNormalPosition.right, 800);
  EXPECT_EQ(wp.showCmd, kShowMaximized);
  ASSERT_EQ(GetProfileWindowPlacement("E", "Show", "Pos", &wp), 0);
  EXPECT_EQ(wp.showCmd, 1u);  // negative
  app_.WriteProfileInt("B", "Show", 11);
  ASSERT_EQ(GetProfileWindowPlacement("E", "Show", "Pos", &wp), 0);

  WindowPlacement out;
  out.showCmd = 3;
  out.rcNormalPosition = GuiRect{10, 20, 830, 634};
  // The writer must use the same left, right, top, bottom order as the reader; the text check and
  // the read back below hold the two together.
  WriteProfileWindowPlacement("MainFrm", "Show", "Pos", out);
  EXPECT_EQ(app_.GetProfileString("MainFrm", "Pos"), "10, 830, 20, 634");
  EXPECT_EQ(app_.GetProfileInt("MainFrm", "Show", 0), 3);
  ASSERT_EQ(GetProfileWindowPlacement("MainFrm", "Show", "Pos", &wp), 0);
  EXPECT_EQ(wp.rcNormalPosition.left, 10);
  EXPECT_EQ(wp.rcNormalPosition.top, 20);
  EXPECT_EQ(wp.showCmd, 3u);
}

TEST_F(GuiUtilTest, ShowCommandOutOfRange) {
  // A show command that is no usable number falls back to 1 while the call still succeeds, so a
  // bad Show does not cost the user the stored position.
  for (const char* show : {"0", "11", "-1", "abc"}) {
    settings(std::string("[W]\nPos=1,2,3,4\nShow=") + show + "\n");
    WindowPlacement wp;
    ASSERT_EQ(GetProfileWindowPlacement("W", "Show", "Pos", &wp), 0);
    EXPECT_EQ(wp.showCmd, 1u) << show;
  }
}

TEST_F(GuiUtilTest, PointsAndPlacement) {
  settings("[P]\nAt=100, 200\nOff=5000,5000\nNeg=-5,-5\nBad=7\n");
  GuiRect r{0, 0, 200, 100};
  // Only the position comes from the settings. The size is taken from the rectangle passed in, 200
  // x 100 here, so the right edge is 100 + 200 and the bottom is 200 + 100.
  ASSERT_EQ(GetProfilePoint("P", "At", &r), 0);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 200);
  EXPECT_EQ(r.right, 300);
  EXPECT_EQ(r.bottom, 300);
  r = GuiRect{0, 0, 200, 100};
  ASSERT_EQ(GetProfilePoint("P", "Off", &r), 0);
  // The largest position that still shows the whole rectangle is 1920 - 200 = 1720 across and 1040
  // - 100 = 940 down.
  EXPECT_EQ(r.left, 1720);  // clamped to the screen
  EXPECT_EQ(r.top, 940);
  r = GuiRect{0, 0, 200, 100};
  // The point -5,-5 is first clamped to 0,0, and only then is y raised to 1, so the rule also
  // covers points that were not stored as zeros.
  ASSERT_EQ(GetProfilePoint("P", "Neg", &r), 0);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 1);  // both 0: y becomes 1
  EXPECT_EQ(GetProfilePoint("P", "Bad", &r), -1);
  EXPECT_EQ(GetProfilePoint("P", "Missing", &r), -1);

  // Writing does not clamp: a negative coordinate is stored as it is, and fitting to the screen is
  // left to the reader.
  WriteProfilePoint("P", "New", GuiPoint{-3, 4});
  EXPECT_EQ(app_.GetProfileString("P", "New"), "-3, 4");
}

TEST_F(GuiUtilTest, ProfileColor) {
  settings("[Color]\nColor00=0, 128 ,255\nColor01=0,128,256\nColor02=0,128\nColor03=a,b,c\n"
           "Color04=255,255,100xyz\n");
  const uint32_t def = RGB(100, 255, 100);
  EXPECT_EQ(def, 0x64FF64u);
  // RGB puts red in the lowest byte and blue in the highest, so 0, 128, 255 becomes 0xFF8000. The
  // default above reads the same either way and would not show a swapped order.
  EXPECT_EQ(GetProfileColor("Color", "Color00", def), 0xFF8000u);
  EXPECT_EQ(GetProfileColor("color", "COLOR00", def), 0xFF8000u);
  // One part outside 0 to 255, a missing part or a part that is no number gives the whole default;
  // no colour is mixed from good parts and default parts.
  EXPECT_EQ(GetProfileColor("Color", "Color01", def), def);
  EXPECT_EQ(GetProfileColor("Color", "Color02", def), def);
  EXPECT_EQ(GetProfileColor("Color", "Color03", def), def);
  // Text after the digits of the third number is ignored, unlike text in place of a number.
  EXPECT_EQ(GetProfileColor("Color", "Color04", def), RGB(255, 255, 100));
  EXPECT_EQ(GetProfileColor("Color", "Missing", def), def);
}

TEST_F(GuiUtilTest, ProfileIntRangeAndIpAddress) {
  settings("[N]\nV=50\n[Ip]\nA= 192.168.0.1\nB=192.168.0.256\nC=1.2.3\nD=\n");
  // With no check flag the limits are ignored: 50 is returned although it lies below 60.
  EXPECT_EQ(GetProfileIntRange("N", "V", 7, 0, 60, 70), 50);
  // A value that breaks a requested limit is replaced by the default, not moved to the limit. The
  // default itself is not checked: 7 also lies below 60.
  EXPECT_EQ(GetProfileIntRange("N", "V", 7, kRangeCheckMin, 60, 70), 7);
  EXPECT_EQ(GetProfileIntRange("N", "V", 7, kRangeCheckMax, 10, 40), 7);
  EXPECT_EQ(GetProfileIntRange("N", "V", 7, kRangeCheckMin | kRangeCheckMax, 10, 60), 50);
  EXPECT_EQ(GetProfileIntRange("N", "Missing", 7, 3, 10, 60), 7);

  std::string out;
  // The last argument 1 fills each part with blanks to three characters, so the address has a
  // fixed width; 0 gives the plain form.
  EXPECT_EQ(GetProfileIpAddress(out, "Ip", "A", "127.0.0.1", 1), "192.168.  0.  1");
  EXPECT_EQ(GetProfileIpAddress(out, "Ip", "A", "127.0.0.1", 0), "192.168.0.1");
  // A part above 255, fewer than four parts and an empty value each give the default address.
  EXPECT_EQ(GetProfileIpAddress(out, "Ip", "B", "127.0.0.1", 0), "127.0.0.1");
  EXPECT_EQ(GetProfileIpAddress(out, "Ip", "C", "127.0.0.1", 0), "127.0.0.1");
  EXPECT_EQ(GetProfileIpAddress(out, "Ip", "D", "127.0.0.1", 0), "127.0.0.1");
}

TEST_F(GuiUtilTest, SetProfileFileName) {
  app_.SetProgramTitle("pelmorae");
  const std::string longDir(400, 'd');  // never cut at 260 bytes
  // A given file name is used as it stands. Without one, the name is built from the program title
  // plus ".ini", in the given directory if there is one.
  SetProfileFileName(&app_, (longDir + "/PelmoraEWin.ini").c_str(), "", 0);
  EXPECT_EQ(app_.ProfileFileName(), longDir + "/PelmoraEWin.ini");
  SetProfileFileName(&app_, "", "/opt/sim", 0);
  EXPECT_EQ(app_.ProfileFileName(), "/opt/sim/pelmorae.ini");
  // With neither a name nor a directory, the last argument picks the place: 1 the current
  // directory, 0 its ini subdirectory. Null and empty texts count alike as not given.
  SetProfileFileName(&app_, nullptr, "", 1);
  EXPECT_EQ(app_.ProfileFileName(), "./pelmorae.ini");
  SetProfileFileName(&app_, "", nullptr, 0);
  EXPECT_EQ(app_.ProfileFileName(), "./ini/pelmorae.ini");
}

TEST(GuiUtilPath, Pieces) {
  // Both slashes separate, but a directory comes back with forward slashes. The extension starts
  // at the last dot of the file name, so "x.tar.gz" splits into "x.tar" and "gz", while the dot in
  // "dir.d/noext" belongs to the directory and gives no extension.
  struct Case {
    const char* path;
    const char* name;
    const char* dir;
    const char* title;
    const char* ext;
  } cases[] = {
      {"/sim/a.ini", "a.ini", "/sim", "a", "ini"},
      {"D:\\sim\\a.ini", "a.ini", "D:/sim", "a", "ini"},
      {"D:/sim/a.ini", "a.ini", "D:/sim", "a", "ini"},
      {"a.ini", "a.ini", "", "a", "ini"},
      {"x.tar.gz", "x.tar.gz", "", "x.tar", "gz"},
      {"dir.d/noext", "noext", "dir.d", "noext", ""},
      {"/sim/", "", "/sim", "", ""},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPathFileName(c.path), c.name) << c.path;
    EXPECT_EQ(GetPathDir(c.path), c.dir) << c.path;
    EXPECT_EQ(GetPathTitle(c.path), c.title) << c.path;
    EXPECT_EQ(GetPathExt(c.path), c.ext) << c.path;
  }
}

TEST(GuiUtilPath, KindAndDriveRoot) {
  GuiTempDir dir;
  const std::string file = dir.write("f.txt", "x");
  // The results are -1 for an empty path, 0 for nothing there, 1 for a directory, 2 for a file and
  // 3 for a drive root. The optional second argument receives the file status.
  EXPECT_EQ(GetPathKind(""), -1);
  EXPECT_EQ(GetPathKind("X:"), 3);
  EXPECT_EQ(GetPathKind("X:\\"), 3);
  EXPECT_EQ(GetPathKind(dir.file("missing")), 0);
  std::filesystem::file_status st;
  EXPECT_EQ(GetPathKind(dir.path(), &st), 1);
  EXPECT_TRUE(std::filesystem::is_directory(st));
  EXPECT_EQ(GetPathKind(file, &st), 2);
  EXPECT_TRUE(std::filesystem::is_regular_file(st));
  std::filesystem::create_directory(dir.file("X:"));  // exists or not, X: is a root
  EXPECT_EQ(GetPathKind("X:"), 3);

  // A drive root is exactly one letter and a colon, with at most one slash of either kind after
  // it.
  EXPECT_EQ(IsDriveRoot("C:"), 1);
  EXPECT_EQ(IsDriveRoot("C:\\"), 1);
  EXPECT_EQ(IsDriveRoot("C:/"), 1);
  EXPECT_EQ(IsDriveRoot("C:\\a"), 0);
  EXPECT_EQ(IsDriveRoot("C"), 0);
  EXPECT_EQ(IsDriveRoot("CC:"), 0);
}

TEST(GuiUtilText, TruncateMbcs) {
  // n is a limit in bytes. When the cut would fall inside a double-byte character the whole
  // character goes, so the result can be one byte shorter than n. The return value is the length
  // that was kept.
  struct Case {
    const char* text;
    int n;
    const char* want;
  } cases[] = {
      {"ab\x88\x9f", 3, "ab"},        // the third byte begins a double-byte character
      {"\x88\x9f" "a", 2, "\x88\x9f"},  // lead 0x88 kept with its trail, not cut alone
      {"x\xfa\x40", 2, "x"},          // lead 0xFA (small roman numeral one)
      {"\x88\x9f" "a", 1, ""},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"\xb1\xb2\xb3", 2, "\xb1\xb2"},  // half-width katakana are single bytes
  };
  for (const Case& c : cases) {
    std::string s = c.text;
    const int len = TruncateMbcs(s, c.n);
    EXPECT_EQ(s, c.want) << c.n;
    EXPECT_EQ(len, static_cast<int>(s.size()));
  }
}

TEST(GuiUtilText, SplitQuotedAndSqueeze) {
  std::string t[3];
  // The first argument 0 takes the quotes off and 1 leaves them on. Either way a separator within
  // quotes does not split, and blanks around a piece are dropped.
  EXPECT_EQ(SplitQuoted(0, "a, \"b,c\" ,d", ',', t, 3), 3);
  EXPECT_EQ(t[0], "a");
  EXPECT_EQ(t[1], "b,c");
  EXPECT_EQ(t[2], "d");
  // The result is the number of texts stored, not the number of pieces in the input.
  EXPECT_EQ(SplitQuoted(0, "a, \"b,c\" ,d", ',', t, 2), 2);
  EXPECT_EQ(t[0], "a");
  EXPECT_EQ(t[1], "b,c");
  EXPECT_EQ(t[2], "d");  // beyond the two texts: not touched
  // With a blank as separator, a run of blanks counts as one, and blanks at either end make no
  // empty piece.
  EXPECT_EQ(SplitQuoted(1, " a  \"b c\"   d ", ' ', t, 3), 3);
  EXPECT_EQ(t[0], "a");
  EXPECT_EQ(t[1], "\"b c\"");
  EXPECT_EQ(t[2], "d");
  EXPECT_EQ(SplitQuoted(0, "   ", ',', t, 3), 0);
  // A trail byte equal to the separator never splits: 0x95 0x5C is one
  // character whose trail byte is '\'.
  EXPECT_EQ(SplitQuoted(0, "\x95\x5c\\x", '\\', t, 3), 2);
  EXPECT_EQ(t[0], "\x95\x5c");
  EXPECT_EQ(t[1], "x");

  std::string s = "a  b\t \"c  d\"  e  ";
  // With a separator other than a blank, blanks and tabs outside quotes vanish altogether. With a
  // blank as separator, as below, each run shrinks to one and the trailing run goes. The quoted
  // part keeps both its blanks, and the new length is returned.
  EXPECT_EQ(SqueezeSpaces(-1, ',', s), 9);
  EXPECT_EQ(s, "ab\"c  d\"e");
  s = "a  b\t \"c  d\"  e  ";
  SqueezeSpaces(-1, ' ', s);
  EXPECT_EQ(s, "a b \"c  d\" e");
  s = "a b c";
  // The first argument limits how many input bytes are used, and -1 means all. The first three
  // bytes are "a b", which leaves "ab".
  EXPECT_EQ(SqueezeSpaces(3, ',', s), 2);
  EXPECT_EQ(s, "ab");
}

TEST(GuiUtilText, PadAppendAndCharClass) {
  std::string out;
  // Three blanks cannot be shared evenly: the last argument 1 puts the odd one on the left, 0 on
  // the right. A text already wider than the field is returned uncut.
  EXPECT_EQ(PadCenter(out, "ab", 5, 1), "  ab ");
  EXPECT_EQ(PadCenter(out, "ab", 5, 0), " ab  ");
  EXPECT_EQ(PadCenter(out, "ab", 6, 1), "  ab  ");
  EXPECT_EQ(PadCenter(out, "abcdef", 5, 1), "abcdef");

  std::string t;
  AppendWithSeparator(t, "x", ", ");
  AppendWithSeparator(t, "y", ", ");
  EXPECT_EQ(t, "x, y");

  std::string desc;
  EXPECT_EQ(CheckCharClass(kCharDigit | kCharUpper, "AB1", &desc), 0);
  EXPECT_EQ(desc, "0-9 A-Z ");
  // The result agrees with a position counted from 1: the third byte of "12a" is not allowed, nor
  // is the second byte in the lower-case case below. A forbidden byte is reported ahead of the
  // first-letter rule, since "12a" also begins with a digit.
  EXPECT_EQ(CheckCharClass(kCharDigit | kCharUpper, "12a"), 3);
  EXPECT_EQ(CheckCharClass(kCharDigit | kCharMinus, "-12"), 1);  // allowed, but not a letter first
  EXPECT_EQ(CheckCharClass(kCharLower, "a\x88\x9f"), 2);
  EXPECT_EQ(CheckCharClass(kCharPeriod | kCharTilde, "", &desc), 1);
  EXPECT_EQ(desc, "\x81\x44~ ");
}

TEST(GuiUtilNumber, ParseWholeTextOnly) {
  // The two parsers share one table because they differ on some rows: "1.5" is a number only for
  // ParseDouble, and twenty nines overflow a long but fit a double. Exponents and hexadecimal are
  // refused by both, although the C library's strtod would accept them.
  struct Case {
    const char* text;
    int rcLong;
    long wantLong;
    int rcDouble;
    double wantDouble;
  } cases[] = {
      {" 42 ", 0, 42, 0, 42.0},
      {"-7", 0, -7, 0, -7.0},
      {"-", -1, 0, -1, 0},
      {"1-2", -1, 0, -1, 0},
      {"1.2.3", -1, 0, -1, 0},
      {"1.5", -1, 0, 0, 1.5},
      {"-.5", -1, 0, 0, -0.5},
      {"", -1, 0, -1, 0},
      {"1e3", -1, 0, -1, 0},
      {"0x10", -1, 0, -1, 0},
      {"99999999999999999999", -1, 0, 0, 1e20},
  };
  for (const Case& c : cases) {
    // A marker that no row expects, so a failed parse can be seen to leave the output untouched.
    long l = 12345;
    EXPECT_EQ(ParseLong(c.text, &l), c.rcLong) << c.text;
    EXPECT_EQ(l, c.rcLong == 0 ? c.wantLong : 12345) << c.text;
    double d = 0.25;
    EXPECT_EQ(ParseDouble(c.text, &d), c.rcDouble) << c.text;
    EXPECT_DOUBLE_EQ(d, c.rcDouble == 0 ? c.wantDouble : 0.25) << c.text;
  }
  int i = 9;
  EXPECT_EQ(ParseInt("2147483647", &i), 0);
  EXPECT_EQ(i, INT_MAX);
  EXPECT_EQ(ParseInt("-2147483648", &i), 0);
  EXPECT_EQ(i, INT_MIN);
  // One above INT_MAX: it must fail rather than wrap, and i keeps the value of the call before.
  EXPECT_EQ(ParseInt("2147483648", &i), -1);
  EXPECT_EQ(i, INT_MIN);
  float f = 1.0f;
  EXPECT_EQ(ParseFloat("2.5", &f), 0);
  EXPECT_FLOAT_EQ(f, 2.5f);
  // 1 followed by 60 zeros fits a double but not a float, whose largest value is about 3.4e38.
  EXPECT_EQ(ParseFloat(("1" + std::string(60, '0')).c_str(), &f), -1);  // beyond float
  EXPECT_FLOAT_EQ(f, 2.5f);
  EXPECT_EQ(ParseLong(nullptr, nullptr), -1);
}

TEST(GuiUtilNumber, FormatAndRound) {
  std::string out;
  struct Case {
    int value;
    const char* want;
  } cases[] = {
      {1234567, "1,234,567"}, {-1234, "-1,234"}, {0, ""},         {999, "999"},
      {-999, "-999"},         {1000, "1,000"},   {-100000, "-100,000"},
      {INT_MAX, "2,147,483,647"}, {INT_MIN, "-2,147,483,648"},
  };
  // Zero gives an empty text here. INT_MIN is in the table because its positive value does not fit
  // an int, so the sign cannot simply be taken off by negating.
  for (const Case& c : cases) EXPECT_EQ(FormatThousands(out, c.value), c.want) << c.value;
  EXPECT_EQ(FormatThousandsEx(out, 1, 0), "0");

  // Halves round away from zero on both sides.
  EXPECT_EQ(RoundToInt(2.5f), 3);
  EXPECT_EQ(RoundToInt(-2.5f), -3);
  EXPECT_EQ(RoundToInt(2.4f), 2);
  EXPECT_EQ(RoundToInt(-0.4f), 0);
  // Values beyond int stop at its ends; a plain cast of such a float would be undefined.
  EXPECT_EQ(RoundToInt(1e20f), INT_MAX);
  EXPECT_EQ(RoundToInt(-1e20f), INT_MIN);
  // 1.25 * 10 = 12.5 rounds to 13, which gives 1.3.
  EXPECT_FLOAT_EQ(RoundToDecimals(1.25f, 1), 1.3f);
  EXPECT_FLOAT_EQ(RoundToDecimals(-1.25f, 1), -1.3f);
  EXPECT_FLOAT_EQ(RoundToDecimals(3.14159f, 2), 3.14f);
}

TEST(GuiUtilFiles, DeleteMatchingFilesRemovesFilesAndLinksOnly) {
  GuiTempDir dir;
  // A second directory keeps the link targets out of the pattern's reach, so a loss there could
  // only come from following a link.
  GuiTempDir other;
  const std::string target = other.write("target.trc", "keep");
  dir.write("a.trc", "1");
  dir.write("b.trc", "2");
  dir.write("c.log", "3");
  std::filesystem::create_directory(dir.file("d.trc"));
  dir.write("d.trc/inner.trc", "4");
  std::filesystem::create_symlink(target, dir.file("link.trc"));
  std::filesystem::create_symlink(other.path(), dir.file("dirlink.trc"));

  // The four are a.trc, b.trc and the two links. The directory d.trc matches the pattern too, but
  // it is neither removed nor entered.
  EXPECT_EQ(DeleteMatchingFiles(dir.file("*.trc").c_str()), 4);
  EXPECT_EQ(dir.listing(), "c.log\nd.trc\n");
  EXPECT_EQ(GuiTempDir::read(dir.file("d.trc/inner.trc")), "4");
  EXPECT_EQ(GuiTempDir::read(target), "keep");  // a link's target stays
  EXPECT_EQ(DeleteMatchingFiles(dir.file("nothing*").c_str()), 0);
  EXPECT_EQ(DeleteMatchingFiles((dir.path() + "/missing/*").c_str()), 0);
}

TEST(GuiUtilFiles, CreateShortcutQuotesEverything) {
  GuiTempDir dir;
  const std::string link = dir.file("Sim");
  ASSERT_EQ(CreateShortcut("/opt/my sim/pel$mora`x`", link.c_str(),
                           "-c \"a b\\c\" 50%", "Halvern \"sim\"", "/opt/icon.png", 0),
            0);
  // Exec is escaped twice: once for the quoted argument and once for the desktop file's own string
  // rules. A dollar sign gets two backslashes in the file, one backslash becomes four, and a
  // percent sign is doubled because it starts a field code. Name comes from the link's file name
  // and Path from the program's directory.
  EXPECT_EQ(GuiTempDir::read(link + ".desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Sim\n"
            "Exec=\"/opt/my sim/pel\\\\$mora\\\\`x\\\\`\" \"-c\" \"a b\\\\\\\\c\" \"50%%\"\n"
            "Path=/opt/my sim\n"
            "Comment=Halvern \"sim\"\n"
            "Icon=/opt/icon.png\n");
  // ".desktop" is not added twice.
  ASSERT_EQ(CreateShortcut("/bin/true", dir.file("t.DESKTOP").c_str(), "", "", "", 0), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("t.DESKTOP")));
  // A line break in any field writes nothing.
  const char* fields[5] = {"/bin/true", "", "", "", ""};
  for (int i = 0; i < 5; ++i) {
    std::string bad = i == 1 ? dir.file("bad\nname") : std::string("x\ny");
    const char* f[5] = {fields[0], dir.file("bad").c_str(), fields[2], fields[3], fields[4]};
    // Named so that the text f[1] points to lives through the call. The bad field is put in
    // afterwards, so that for i = 1 it replaces this path.
    std::string linkPath = dir.file("bad");
    f[1] = linkPath.c_str();
    f[i] = bad.c_str();
    EXPECT_EQ(CreateShortcut(f[0], f[1], f[2], f[3], f[4], 0), -1) << i;
  }
  EXPECT_EQ(dir.listing(), "Sim.desktop\nt.DESKTOP\n");
  EXPECT_EQ(CreateShortcut("/bin/true", dir.file("no/such/dir/x").c_str(), "", "", "", 0), -1);
}

TEST(GuiUtilFiles, CreateDesktopShortcutUsesTheDesktopDirectory) {
  GuiTempDir dir;
  // The value is copied at once, because setenv may invalidate the pointer getenv returned. After
  // that the pointer is only compared with null, to tell an unset variable from an empty one.
  const char* old = std::getenv("XDG_DESKTOP_DIR");
  const std::string saved = old != nullptr ? old : "";
  setenv("XDG_DESKTOP_DIR", dir.path().c_str(), 1);
  // EXPECT rather than ASSERT: the test must go on after a failure, or the changed variable would
  // stay for later tests.
  EXPECT_EQ(CreateDesktopShortcut("/bin/true", "Pelmora", "", "d", "", 0), 0);
  if (old != nullptr) {
    setenv("XDG_DESKTOP_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DESKTOP_DIR");
  }
  EXPECT_EQ(dir.listing(), "Pelmora.desktop\n");
}

}  // namespace
