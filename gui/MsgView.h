// The message tree pane: every defined message as a root with its item
// records as nested children. While a simulation runs a right click on a
// message offers Send and Initialize, on an item Edit; a double click does
// the obvious one of them.
#pragma once

#include "ZRSAppS.h"

#include <QWidget>

#include <cstdint>
#include <string>

class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class QAction;

// ---- Text functions (no widgets) ----------------------------------------------

// Two-character type name of a form ("L ", "U4", "M2", two blanks when
// unknown).
std::string SecsFormatName(int32_t form);
// The values as text, "," between the elements; empty for an unknown
// format. Stops appending once the text is longer than maxBytes (when not
// negative).
void SecsValuesToText(std::string* out, const void* values, int32_t format, int32_t count,
                      int maxBytes = -1);
// Item text bytes at most.
constexpr int kItemTextBytes = 1024;
// The tree's text of an item record (local text, at most kItemTextBytes,
// never cut inside a double-byte character).
std::string ItemText(const ItemRecord& record);
// The text of a message's root: '!' when this side sends it.
std::string RootText(const char* name, int32_t definitionFlags, uint32_t setup);
// The direction mask for Send and the reply dialog.
int DirectionMask(uint32_t setup);
// Whether the edit command applies to the record.
bool ItemEditable(const ItemRecord& record);
// Whether the header dialog of test mode comes before sending the message:
// stream and function from the name ("S%dF%d"), else from its SxFy.
bool TestModeWantsHeader(const char* name, int32_t sf);
// The box text of a failed send (result rc, the device ID used).
std::string SendErrorText(int32_t rc, int devid, bool english);

// Tree item data: a root carries (message + 1) << 16, an item that | its
// position in the message's run + 1.
constexpr uint32_t TreeItemData(int message, int position) {
  return (static_cast<uint32_t>(message + 1) << 16) | static_cast<uint32_t>(position);
}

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

  QTreeWidget* m_tree = nullptr;
  QMenu* m_msgMenu = nullptr;
  QMenu* m_itemMenu = nullptr;
  QAction* m_actSend = nullptr;
  QAction* m_actInit = nullptr;
  QAction* m_actEdit = nullptr;
  QTreeWidgetItem* m_remembered = nullptr;
  bool m_initialised = false;
};
