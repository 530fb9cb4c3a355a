// The message tree pane: every defined message as a root with its item
// records as nested children. While a simulation runs a right click on a
// message offers Send and Initialize, on an item Edit; a double click does
// the obvious one of them.
#pragma once

#include "MsgText.h"
#include "ZRSAppS.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class QAction;

// What the tree shows and acts on, handed in by the form that holds it.
struct MsgViewWindow {
  bool running = false;       // a simulation runs
  int connState = -1;         // the engine's 0..4, -1 none
  bool scenarioIdle = true;   // no scenario runs
  uint32_t setup = 0;         // the setup bits
  bool testMode = false;      // communication test mode
};
struct MsgViewSource {
  SimInfo* info = nullptr;                 // the record the tree is filled from
  std::function<MsgViewWindow()> window;   // the window's states, read at each use
  std::function<int()> deviceId;           // the device ID a Send goes to
};

// Menu command ids.
constexpr int ID_MSG_SEND = 32801;
constexpr int ID_MSG_INITIALIZE = 32802;
constexpr int ID_ITEM_EDIT = 32803;
// The tree control's id.
constexpr int IDC_MSG_TREE = 1004;

// Most messages, and most records of one message, the tree shows.
constexpr int kMsgTreeMaxMessages = 65535;
constexpr int kMsgTreeMaxRecords = 65535;
// Records deeper than this are not shown.
constexpr int kMsgTreeMaxDepth = 18;

class CMsgView : public QWidget {
  Q_OBJECT

 public:
  explicit CMsgView(QWidget* parent = nullptr);
  ~CMsgView() override;

  static CMsgView* CreateObject();
  // What the tree shows from now on; none shows an empty tree and offers
  // no command.
  void SetSource(MsgViewSource source);
  bool Create(QWidget* parent);
  void DoDataExchange();
  void OnInitialUpdate();

  // Fills the tree from the engine's message table.
  void FillTree();
  void AddItems(QTreeWidgetItem* root, int message, bool scroll);
  static void DeleteChildren(QTreeWidgetItem* item);
  int CreatePopupMenus();
  // Selects and remembers the item, then shows its popup menu at the screen
  // point.
  void ShowPopupMenu(QTreeWidgetItem* item, const QPoint& screen);
  void OnNMDblclkTree();
  void OnSend();
  void OnInitialize();
  void OnEditItem();
  // Runs a menu command of the view.
  void OnCommand(int id);

  QTreeWidget* Tree() const { return m_tree; }
  QMenu* MessageMenu() const { return m_msgMenu; }
  QMenu* ItemMenu() const { return m_itemMenu; }
  QAction* Action(int id) const;
  QTreeWidgetItem* RememberedItem() const { return m_remembered; }
  // Item data of a tree item.
  static uint32_t ItemData(const QTreeWidgetItem* item);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  bool PreTranslateMessage(QObject* watched, QEvent* event);
  void OnSize(int cx, int cy);
  // The remembered item's message and record, when valid and the simulation
  // runs.
  bool RememberedRoot(int* message) const;
  bool RememberedRecord(int* message, int* record) const;
  std::string MessageName(int message) const;
  MsgViewWindow Window() const;
  SimInfo& Info() const;

  QTreeWidget* m_tree = nullptr;
  QMenu* m_msgMenu = nullptr;
  QMenu* m_itemMenu = nullptr;
  QAction* m_actSend = nullptr;
  QAction* m_actInit = nullptr;
  QAction* m_actEdit = nullptr;
  QTreeWidgetItem* m_remembered = nullptr;
  bool m_initialised = false;
  MsgViewSource m_source;
};
