// The whole window end to end, in English and in Japanese: started as the
// program starts, driven only through its widgets and menus against a library
// endpoint on 127.0.0.1, closed, and started again on the settings it wrote.
#include "ErrorDlg.h"
#include "GuiBridge.h"
#include "ScriptWindowFixture.h"
#include "TreeSend.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

#include <dirent.h>

namespace {

// Threads of this process, less the toolkit's pooled workers (the file
// dialog's; they end by themselves after half a minute idle).
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "Thread (pooled)") ++n;
    }
    closedir(d);
  }
  return n;
}

// A line of the trace that begins with the marker and holds every part.
bool HasLine(const QString& trace, QChar marker, const QStringList& parts) {
  for (const QString& line : trace.split(QLatin1Char('\n'))) {
    if (!line.startsWith(marker)) continue;
    bool all = true;
    for (const QString& p : parts) all = all && line.contains(p);
    if (all) return true;
  }
  return false;
}

constexpr const char* kScript =
    "PROG MAIN\n"
    "  RESERVE S1F4\n"
    "  SET %01=7\n"
    "  SEND S1F3\n"
    "  WAIT 10000\n"
    "  RELEASE\n"
    "END\n";

class EndToEndTest : public ScriptWindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EndToEndTest, TheWholeWindowAgainstAnEndpoint) {
  const std::string name = GetParam();
  const bool japanese = name == "pelmora";
  const int threadsBefore = ThreadCount();
  const int port = OpenEquipmentPeer();
  ASSERT_NE(port, 0);
  const std::string ini = WriteHostIni(port);
  const std::string seq = dir_.write("main.ssl", kScript);
  std::filesystem::create_directories(dir_.file("trace"));

  frame_ = Start(name);
  ASSERT_NE(frame_, nullptr);
  if (japanese) {
    // Start without a condition file: the box speaks Japanese.
    auto box = AnswerNextBox();
    Button(IDC_START)->click();
    ASSERT_TRUE(WaitUntil([&] { return box->shown; }));
    EXPECT_TRUE(box->text.contains(QString::fromUtf8("シミュレーション開始処理でエラーが発生しました"))) << box->text.toStdString();
    EXPECT_EQ(g_nSimState.load(), 0);
  }
  // Host with automatic reply, from the Setting menu.
  ASSERT_TRUE(Choose(frame_, ID_SETTING_HOST));
  ASSERT_TRUE(Choose(frame_, ID_SETTING_AUTO_RESPONSE));
  EXPECT_TRUE(frame_->Action(ID_SETTING_HOST)->isChecked());
  EXPECT_TRUE(frame_->Action(ID_SETTING_AUTO_RESPONSE)->isChecked());

  // The Condition button's dialog picks the file.
  auto picked = std::make_shared<bool>(false);
  AnswerNextModal([ini, picked](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    if (dialog == nullptr) {
      w->close();
      return;
    }
    *picked = true;
    dialog->selectFile(QString::fromStdString(ini));
    static_cast<QDialog*>(dialog)->accept();
  });
  QTest::mouseClick(View()->Control(IDC_CONDITION), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return *picked && Edit(IDC_PATH_INI)->text() == QString::fromStdString(ini); }));
  // The dialog filled the section list: HOST chosen by the keyboard.
  QComboBox* sections = Combo(IDC_SECTION);
  ASSERT_EQ(sections->findText("HOST"), 1);
  sections->setFocus();
  QTest::keyClick(sections, Qt::Key_Down);
  ASSERT_EQ(sections->currentText(), "HOST");
  Edit(IDC_PATH_MSG)->setText(QString::fromStdString(kScriptSamples + "/host.sml"));
  Edit(IDC_PATH_SEQ)->setText(QString::fromStdString(seq));

  ASSERT_TRUE(Click(Button(IDC_START)));
  ASSERT_EQ(g_nSimState.load(), 10) << Trace().toStdString();
  EXPECT_EQ(Button(IDC_START)->text(), "Stop");
  ASSERT_TRUE(SelectHost()) << Trace().toStdString();
  EXPECT_EQ(Label(), "Selected");

  // S1F1 from the tree: its SEND line and the RECEIVE line of the answer.
  auto popup = TreeCommand(View()->MsgView(), "S1F1");
  ASSERT_TRUE(popup->chosen) << popup->texts.join(',').toStdString();
  if (japanese) {
    EXPECT_EQ(popup->texts, QStringList({QString::fromUtf8("送信"), QString::fromUtf8("初期化")}));
  } else {
    EXPECT_EQ(popup->texts, QStringList({"Send", "Initialize"}));
  }
  ASSERT_TRUE(TakeMessage(0x101).has_value()) << peer_->pending();
  EXPECT_TRUE(WaitUntil([this] {
    const QString t = Trace();
    return HasLine(t, '<', {"SEND", "S1F1"}) && HasLine(t, '>', {"RECEIVE", "S1F2"});
  })) << Trace().toStdString();

  // The endpoint's S1F1 W is answered by itself.
  ASSERT_GE(peer_->send(0, 1, 0x8101, 0, {}), 0);
  EXPECT_TRUE(TakeMessage(0x102).has_value()) << peer_->pending();

  // ">>": the script sets %01, sends S1F3 and takes the S1F4 it reserved.
  ASSERT_TRUE(Click(Button(IDC_RUN)));
  EXPECT_TRUE(TakeMessage(0x103).has_value()) << peer_->pending();
  ASSERT_TRUE(WaitUntil([this] { return IdleRow(); }, 30000));
  EXPECT_TRUE(WaitUntil([this] { return Dat()->Grid()->GetItemText(2, 1) == "         7"; }));
  EXPECT_TRUE(HasLine(Trace(), '>', {"RECEIVE", "S1F4"})) << Trace().toStdString();
  EXPECT_TRUE(Seq()->MarkedLine() >= 0);

  if (japanese) {
    ASSERT_TRUE(Choose(frame_, ID_HELP_ERROR_LIST));
    CErrorDlg* list = frame_->ErrorDlg();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return list->isVisible(); }, 5000));
    EXPECT_TRUE(list->Edit()->toPlainText().contains(QString::fromUtf8("指定 .ini ファイルが存在しない")));
    list->close();
  }

  // Stop sends Separate.req.
  ASSERT_TRUE(Click(Button(IDC_START)));
  EXPECT_TRUE(TakeNotice(99).has_value()) << peer_->pending();
  ASSERT_TRUE(WaitUntil([] { return g_nSimState.load() == 0; }));
  EXPECT_FALSE(Dat()->Grid()->IsEditable());

  // Closing writes the files and the section; a second start shows them.
  frame_->close();
  ASSERT_TRUE(WaitUntil([this] { return !frame_->isVisible(); }, 30000));
  frame_ = nullptr;
  DestroyAppGlobals();
  theApp.Reset();
  const std::string settings = GuiTempDir::read(SettingsName(name));
  EXPECT_NE(settings.find("PathIni=" + ini), std::string::npos) << settings;
  EXPECT_NE(settings.find("IniSect=HOST"), std::string::npos) << settings;
  InitAppGlobals();
  frame_ = Start(name);
  ASSERT_NE(frame_, nullptr);
  EXPECT_EQ(Edit(IDC_PATH_INI)->text().toStdString(), ini);
  EXPECT_EQ(Edit(IDC_PATH_SEQ)->text().toStdString(), seq);
  EXPECT_EQ(Combo(IDC_SECTION)->currentText(), "HOST");
  EXPECT_TRUE(frame_->Action(ID_SETTING_HOST)->isChecked());
  frame_->close();
  ASSERT_TRUE(WaitUntil([this] { return !frame_->isVisible(); }, 30000));
  frame_ = nullptr;
  EXPECT_FALSE(GuiBridgeIsOpen());
  EXPECT_EQ(GuiBridgeWaiting(), 0);

  // Nothing the window started is left running.
  peer_.reset();
  EXPECT_TRUE(WaitUntil([threadsBefore] { return ThreadCount() <= threadsBefore; }, 30000))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

INSTANTIATE_TEST_SUITE_P(Languages, EndToEndTest, ::testing::Values("pelmorae", "pelmora"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "pelmorae" ? "English" : "Japanese";
                         });

}  // namespace
