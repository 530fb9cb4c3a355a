/*
 * Shows each message as a tree root with its item records nested below, and turns right presses
 * and double clicks into send, initialize and edit commands. Each tree item carries one packed
 * number, message and position, which RememberedRoot and RememberedRecord check against the tables
 * and turn back into indexes at the moment of use. The click handlers store the item in
 * m_remembered first, because the commands act on that pointer alone. Menus, dialogs and boxes may
 * run an event loop, so the commands check the run state and the remembered item again afterwards.
 * SetSource comes before FillTree, which reads the tables through the source.
 */
#include "MsgView.h"

#include "EditDlg.h"
#include "GuiText.h"
#include "GuiUtil.h"
#include "MsgBox.h"
#include "PelmoraApp.h"
#include "ReplyDlg.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QTreeWidget>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr int kTreeDataRole = Qt::UserRole;

// The language is chosen at the call, so a text made once, such as a menu label, keeps the
// language that was set then.
QString Text(const char* english, const char* japanese) {
  return QString::fromUtf8(g_bEnglish != 0 ? english : japanese);
}

void ErrorBox(const QString& text, QWidget* parent) {
  ShowBox(text, QStringLiteral("Error"), BoxIcon::Exclamation, kBoxOk, 0, parent);
}

// The text of local bytes as the tree shows it: a byte that is not CP932 and
// a control character get visible marks, so a label never breaks a line.
QString TreeDisplayText(const std::string& local) {
  // Printable ASCII takes the short way; a single byte outside 0x20 to 0x7E sends the whole text
  // through LocalDisplayText.
  bool plain = true;
  for (char c : local) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return QString::fromLatin1(local.data(), static_cast<qsizetype>(local.size()));
  return LocalDisplayText(local, false);
}

}  // namespace

// ---- The pane ---------------------------------------------------------------------

CMsgView::CMsgView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MsgView"));
  m_tree = new QTreeWidget(this);
  m_tree->setObjectName(QStringLiteral("ctl%1").arg(IDC_MSG_TREE));
  m_tree->setHeaderHidden(true);
  m_tree->setColumnCount(1);
  m_tree->setRootIsDecorated(true);
  m_tree->setItemsExpandable(true);
  // A double click is a command here, so it must not also open or close the branch.
  m_tree->setExpandsOnDoubleClick(false);
  m_tree->setUniformRowHeights(true);
  m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
  // No context menu of the tree or of a window around it: the view shows its own.
  m_tree->setContextMenuPolicy(Qt::PreventContextMenu);
  // As the only column is also the last one, stretching would override the width taken from the
  // contents, and long labels could not be scrolled to.
  m_tree->header()->setStretchLastSection(false);
  m_tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  // Mouse events of an item view arrive at its viewport, so a filter on the tree itself would miss
  // them.
  m_tree->viewport()->installEventFilter(this);
  setFocusProxy(m_tree);
  // The signal's item is not passed on; the handler works from the tree's current item.
  connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this]() { OnNMDblclkTree(); });
  DoDataExchange();
}

CMsgView::~CMsgView() = default;

// The view starts without a parent, so it belongs to the caller until Create hands it to one.
CMsgView* CMsgView::CreateObject() { return new CMsgView(); }

// Changes the source only; the items already in the tree stay until FillTree runs.
void CMsgView::SetSource(MsgViewSource source) { m_source = std::move(source); }

// A fresh copy at each call. Without a window function the defaults apply, where running is false,
// and that refuses the commands.
MsgViewWindow CMsgView::Window() const { return m_source.window ? m_source.window() : MsgViewWindow{}; }

SimInfo& CMsgView::Info() const {
  // Without a source the tree reads an empty record: nothing to show, and
  // no command finds a message to act on.
  static SimInfo empty{};
  return m_source.info != nullptr ? *m_source.info : empty;
}

bool CMsgView::Create(QWidget* parent) {
  setParent(parent);
  // Qt hides a widget when its parent changes, so it has to be shown again.
  show();
  return true;
}

void CMsgView::DoDataExchange() { m_tree->setGeometry(rect()); }

void CMsgView::OnInitialUpdate() {
  if (m_initialised) return;
  // Set before the menus are made, so another showing while the box is up does not build them a
  // second time.
  m_initialised = true;
  if (CreatePopupMenus() != 0) {
    ShowBox(Text("Creation of popup menu failed.", "ポップアップメニューの作成に失敗しました。"), QString(),
            BoxIcon::Exclamation, kBoxOk, 0, this);
    // InitInstance reads this after building the main window and gives up the start when it is 0.
    g_bViewsOk = 0;
  }
  OnSize(width(), height());
}

int CMsgView::CreatePopupMenus() {
  m_msgMenu = new QMenu(this);
  m_msgMenu->setObjectName(QStringLiteral("MsgPopup"));
  m_itemMenu = new QMenu(this);
  m_itemMenu->setObjectName(QStringLiteral("ItemPopup"));
  const auto add = [](QMenu* menu, int id, const char* en, const char* ja) {
    QAction* a = menu->addAction(Text(en, ja));
    // The id travels in the action's data; ShowPopupMenu reads it back from the chosen action and
    // hands it to OnCommand.
    a->setData(id);
    return a;
  };
  m_actSend = add(m_msgMenu, ID_MSG_SEND, "Send", "送信");
  m_actInit = add(m_msgMenu, ID_MSG_INITIALIZE, "Initialize", "初期化");
  m_actEdit = add(m_itemMenu, ID_ITEM_EDIT, "Edit", "編集");
  return (m_actSend != nullptr && m_actInit != nullptr && m_actEdit != nullptr) ? 0 : -1;
}

QAction* CMsgView::Action(int id) const {
  switch (id) {
    case ID_MSG_SEND: return m_actSend;
    case ID_MSG_INITIALIZE: return m_actInit;
    case ID_ITEM_EDIT: return m_actEdit;
    default: return nullptr;
  }
}

// A null item gives 0, whose upper half decodes to message -1, and the range checks refuse that.
uint32_t CMsgView::ItemData(const QTreeWidgetItem* item) {
  return item != nullptr ? item->data(0, kTreeDataRole).toUInt() : 0;
}

void CMsgView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The first showing is the view's initial update.
  OnInitialUpdate();
}

void CMsgView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  OnSize(event->size().width(), event->size().height());
}

void CMsgView::OnSize(int cx, int cy) {
  // A zero side leaves the tree at its last geometry.
  if (cx == 0 || cy == 0 || m_tree == nullptr) return;
  m_tree->setGeometry(0, 0, cx, cy);
}

// True ends the event here, before the tree can select or react by itself.
bool CMsgView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_tree->viewport() && PreTranslateMessage(watched, event)) return true;
  return QWidget::eventFilter(watched, event);
}

bool CMsgView::PreTranslateMessage(QObject* /*watched*/, QEvent* event) {
  if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::RightButton) return false;
  // A right press is always the view's.
  if (!Window().running) return true;
  const QPoint at = mouse->position().toPoint();
  QTreeWidgetItem* item = m_tree->itemAt(at);
  if (item == nullptr) return true;
  // Only a hit on the label counts, not the row's blank right of it.
  const QRect cell = m_tree->visualItemRect(item);
  // The label's width is estimated: with a text of 80 pixels and a focus margin of 2, it runs 80 +
  // 4 + 6 = 90 pixels from the cell's left edge.
  const int label = m_tree->fontMetrics().horizontalAdvance(item->text(0)) + 2 * m_tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 6;
  if (at.x() < cell.left() || at.x() > cell.left() + label) return true;
  ShowPopupMenu(item, mouse->globalPosition().toPoint());
  return true;
}

void CMsgView::ShowPopupMenu(QTreeWidgetItem* item, const QPoint& screen) {
  if (item == nullptr) return;
  m_tree->setCurrentItem(item);
  item->setSelected(true);
  // Has to be set before RememberedRecord is asked below, and it is what the chosen command will
  // act on.
  m_remembered = item;
  if (m_msgMenu == nullptr || m_itemMenu == nullptr) return;
  const uint32_t data = ItemData(item);
  // 0x00030002 decodes to message 2 and position 2; a position of 0 means a root.
  const int message = static_cast<int>(data >> 16) - 1;
  QMenu* menu = nullptr;
  if ((data & 0xFFFF) != 0) {
    int m = 0;
    int record = 0;
    // RememberedRecord must stand first: it fills the index that ItemEditable's argument uses, and
    // the && skips that argument when it fails.
    m_actEdit->setEnabled(RememberedRecord(&m, &record) && ItemEditable(Info().items[record]));
    menu = m_itemMenu;
  } else {
    bool send = false;
    if (Window().connState == 3 && message >= 0 && message < Info().messageCount &&
        Info().messageFlags != nullptr) {
      // The message can be sent when its flags share at least one bit with the mask for the
      // current setup.
      send = (Info().messageFlags[message] & DirectionMask(Window().setup)) != 0;
    }
    m_actSend->setEnabled(send);
    // Initialize works on the tables only and so needs no connection.
    m_actInit->setEnabled(true);
    menu = m_msgMenu;
  }
  // Blocks until the menu closes and returns null when nothing was chosen. The command is run from
  // here, as the actions have no slot connected.
  QAction* chosen = menu->exec(screen);
  if (chosen != nullptr && chosen->isEnabled()) OnCommand(chosen->data().toInt());
}

void CMsgView::OnCommand(int id) {
  switch (id) {
    case ID_MSG_SEND: OnSend(); break;
    case ID_MSG_INITIALIZE: OnInitialize(); break;
    case ID_ITEM_EDIT: OnEditItem(); break;
    default: break;
  }
}

// Applies the same conditions as the popup menu, so a double click does nothing where the menu
// entry would be disabled. On a root it sends, on an item it edits.
void CMsgView::OnNMDblclkTree() {
  if (!Window().running) return;
  QTreeWidgetItem* item = m_tree->currentItem();
  // An item can be current without being selected, so both are tested.
  if (item == nullptr || !item->isSelected()) return;
  m_remembered = item;
  if ((ItemData(item) & 0xFFFF) != 0) {
    int m = 0;
    int record = 0;
    if (RememberedRecord(&m, &record) && ItemEditable(Info().items[record])) OnCommand(ID_ITEM_EDIT);
  } else {
    int m = 0;
    // RememberedRoot checks the index, so it has to come before messageFlags is read with it.
    if (Window().connState == 3 && RememberedRoot(&m) && Info().messageFlags != nullptr &&
        (Info().messageFlags[m] & DirectionMask(Window().setup)) != 0) {
      OnCommand(ID_MSG_SEND);
    }
  }
}

// Accepts roots only, and writes the result only on success. The index is tested against the
// present message count, since the table may have changed after the tree was filled.
bool CMsgView::RememberedRoot(int* message) const {
  if (!Window().running || m_remembered == nullptr) return false;
  const uint32_t data = ItemData(m_remembered);
  if ((data & 0xFFFF) != 0) return false;
  const int m = static_cast<int>(data >> 16) - 1;
  if (m < 0 || m >= Info().messageCount || Info().messageNames == nullptr) return false;
  *message = m;
  return true;
}

// Turns the message and the position in its run into an index of the shared item table. With
// firstItem 40 and position 3 the record is 40 + 3 - 1 = 42. The outputs are written only on
// success.
bool CMsgView::RememberedRecord(int* message, int* record) const {
  if (!Window().running || m_remembered == nullptr) return false;
  const uint32_t data = ItemData(m_remembered);
  const int position = static_cast<int>(data & 0xFFFF);
  const int m = static_cast<int>(data >> 16) - 1;
  if (position == 0 || m < 0 || m >= Info().messageCount || Info().items == nullptr ||
      Info().firstItem == nullptr || Info().itemRecordCount == nullptr) {
    return false;
  }
  // Past the message's own run the index would hit records of another message.
  if (position > Info().itemRecordCount[m]) return false;
  const int r = Info().firstItem[m] + position - 1;
  if (r < 0 || r >= Info().itemCapacity) return false;
  *message = m;
  *record = r;
  return true;
}

std::string CMsgView::MessageName(int message) const {
  const char* name = Info().messageNames[message];
  // The length is bounded, so a name that fills the whole field needs no terminator.
  return std::string(name, strnlen(name, kZRSAppNameSize));
}

// ---- Filling ----------------------------------------------------------------------

void CMsgView::FillTree() {
  // clear() deletes all items, so a pointer kept here would dangle.
  m_remembered = nullptr;
  // Painting is held back until the end, so a large table does not redraw item by item.
  m_tree->setUpdatesEnabled(false);
  m_tree->clear();
  const SimInfo& info = Info();
  if (info.messageNames != nullptr && info.messageFlags != nullptr) {
    // The limit keeps message + 1 within the upper 16 bits: the last index is 65534, stored as
    // 65535.
    const int count = std::min(info.messageCount, kMsgTreeMaxMessages);
    const uint32_t setup = Window().setup;
    QList<QTreeWidgetItem*> roots;
    roots.reserve(count);
    for (int i = 0; i < count; ++i) {
      auto* root = new QTreeWidgetItem();
      root->setText(0, TreeDisplayText(RootText(info.messageNames[i], info.messageFlags[i], setup)));
      // Position 0 marks the item as a root; records count from 1.
      root->setData(0, kTreeDataRole, TreeItemData(i, 0));
      roots.append(root);
    }
    // The roots must be in the tree before AddItems runs, because expanding an item has no effect
    // until it belongs to one.
    m_tree->addTopLevelItems(roots);
    for (int i = 0; i < count; ++i) AddItems(roots[i], i, false);
  }
  m_tree->setUpdatesEnabled(true);
}

// Appends the message's records below the root, using a table of the latest item at each depth. It
// removes nothing, so a caller that rebuilds a message empties the root first.
void CMsgView::AddItems(QTreeWidgetItem* root, int message, bool scroll) {
  const SimInfo& info = Info();
  if (root == nullptr || info.items == nullptr || info.firstItem == nullptr || info.itemRecordCount == nullptr ||
      message < 0 || message >= info.messageCount) {
    return;
  }
  const int first = info.firstItem[message];
  // The position has to fit the lower 16 bits of the item data.
  int n = std::min(info.itemRecordCount[message], kMsgTreeMaxRecords);
  if (first < 0 || n <= 0) return;
  // Keeps the run inside the table: from first 90 with capacity 100, a run of 20 is cut to 10.
  // When first lies past the end, the count drops to zero or below and the loop does not run.
  n = std::min(n, info.itemCapacity - first);
  // parents[d] is the item that a record of depth d hangs under. A record of the greatest depth,
  // 18, still stores itself at index 19, hence the two extra slots.
  QTreeWidgetItem* parents[kMsgTreeMaxDepth + 2] = {};
  parents[0] = root;
  QTreeWidgetItem* last = nullptr;
  std::vector<QTreeWidgetItem*> withChildren;
  // p also counts the records skipped below, so the stored position still matches the record's
  // place in the table.
  for (int p = 1; p <= n; ++p) {
    const ItemRecord& rec = info.items[first + p - 1];
    if (rec.excluded != 0) continue;
    const int d = rec.depth;
    // A record with no parent at its depth is left out, for example one of depth 2 directly after
    // a first record of depth 0.
    if (d < 0 || d > kMsgTreeMaxDepth || parents[d] == nullptr) continue;
    auto* item = new QTreeWidgetItem(parents[d]);
    // The child count is 1 only right after the first child is added, so each parent enters the
    // list once. Depth 0 is left out because its parent is the root.
    if (d > 0 && parents[d]->childCount() == 1) withChildren.push_back(parents[d]);
    item->setText(0, TreeDisplayText(ItemText(rec)));
    item->setData(0, kTreeDataRole, TreeItemData(message, p));
    parents[d + 1] = item;
    last = item;
  }
  // Every item is shown expanded; the root keeps its own state.
  for (QTreeWidgetItem* item : withChildren) item->setExpanded(true);
  if (scroll) {
    // Going to the last item first and then back to the root brings as many of the children into
    // view as fit, with the root certain to be visible.
    if (last != nullptr) m_tree->scrollToItem(last);
    m_tree->scrollToItem(root);
  }
}

// Deleting a child frees its whole subtree, so m_remembered must not point below the item when
// this is called.
void CMsgView::DeleteChildren(QTreeWidgetItem* item) {
  if (item == nullptr) return;
  while (item->childCount() > 0) delete item->takeChild(0);
}

// ---- Commands ---------------------------------------------------------------------

void CMsgView::OnSend() {
  // Tested again here because the state can change while the popup menu is open.
  if (Window().connState != 3) return;
  int m = 0;
  if (!RememberedRoot(&m) || Info().messageSf == nullptr) return;
  const std::string name = MessageName(m);
  // A result of zero or more is the length of the built message, and is passed on with
  // messageBuffer; a negative one is an error code.
  const int32_t built = ZRSAppItemsBuildMessage(0, &Info(), name.c_str(), m);
  if (built < 0) {
    ErrorBox(Text("Error occurred during the construction process of SECS Message. (%1)",
                  "SECS Message の構築処理でエラーが発生しました。(%1)")
                 .arg(built),
             this);
    return;
  }
  // The GUI thread never waits for the display lock: lines go deferred.
  uint32_t flags = kZRSAppSendDeferred;
  const int32_t sf = Info().messageSf[m];
  SecsHeader header{};
  XmodBlock xmod{};
  bool withXmod = false;
  int32_t length = built;
  // In test mode a first call gets just the header, the dialog works on it, and the real send
  // follows below. The message is not sent when the dialog is cancelled.
  if (Window().testMode && Window().scenarioIdle && TestModeWantsHeader(name.c_str(), sf)) {
    const int32_t r = ZRSAppSendMessage(kZRSAppSendDeferred | kZRSAppSendHeaderOnly, sf, &header, nullptr,
                                        Info().messageBuffer, length, name.c_str());
    if (r < 0) {
      ErrorBox(Text("Error occurred during acquisition processing of the SECS Message header. (%1)",
                    "SECS Message の送信ヘッダの取得処理でエラーが発生しました。(%1)")
                   .arg(r),
               this);
      return;
    }
    // The dialog holds pointers to the header, the block and the length, so what it changes there
    // goes into the send below.
    CSendDlg dialog(&header, &xmod, &length, Info(), this);
    if (dialog.exec() != QDialog::Accepted) return;
    // The dialog ran an event loop: the run may have ended meanwhile.
    if (!Window().running) return;
    // Replaces the flags, telling the send that the header is already prepared.
    flags = kZRSAppSendDeferred | kZRSAppSendPrepared;
    withXmod = true;
  }
  // Used for the error text only; the send call does not receive it.
  const int devid = m_source.deviceId ? m_source.deviceId() : 0;
  const int32_t r = ZRSAppSendMessage(flags, sf, &header, withXmod ? &xmod : nullptr, Info().messageBuffer,
                                      length, name.c_str());
  if (r < 0) ErrorBox(QString::fromStdString(SendErrorText(r, devid, g_bEnglish != 0)), this);
}

void CMsgView::OnInitialize() {
  int m = 0;
  if (!RememberedRoot(&m)) return;
  QTreeWidgetItem* root = m_remembered;
  const std::string name = MessageName(m);
  const int32_t r = ZRSAppItemsInitMessage(0, &Info(), name.c_str(), m);
  if (r < 0) {
    ErrorBox(Text("Error occurred during message initialization processing. (%1)",
                  "メッセージの初期化処理でエラーが発生しました。(%1)")
                 .arg(r),
             this);
  }
  // Done after a failure too, so the tree shows what the table holds now.
  DeleteChildren(root);
  AddItems(root, m, true);
}

void CMsgView::OnEditItem() {
  int m = 0;
  int record = 0;
  if (!RememberedRecord(&m, &record)) return;
  // Kept for the comparison after the dialog. If the tree was filled again meanwhile, m_remembered
  // is null, and the edit ends before the deleted item is touched.
  QTreeWidgetItem* item = m_remembered;
  CEditDlg dialog(Info().items[record], this);
  if (dialog.exec() != QDialog::Accepted) return;
  // The dialog ran an event loop: look the record up again.
  if (m_remembered != item || !RememberedRecord(&m, &record)) return;
  const ItemRecord& rec = Info().items[record];
  const std::string message = MessageName(m);
  const std::string name(rec.name, strnlen(rec.name, sizeof rec.name));
  const bool list = ItemIsList(rec);
  int32_t r = 0;
  // A list has no value of its own, so only its count is stored; other formats pass the count
  // together with the parsed bytes.
  if (!list) {
    r = ZRSAppItemsSetValue(0, &Info(), message.c_str(), name.c_str(), m, record, dialog.ResultCount(),
                            dialog.ValueBuffer());
  } else {
    r = ZRSAppItemsSetCount(0, &Info(), message.c_str(), name.c_str(), m, record, dialog.ResultCount());
  }
  if (r < 0) {
    ErrorBox(Text("Error occurred during the change process of the message item. (%1)",
                  "メッセージ項目の変更処理でエラーが発生しました。(%1)")
                 .arg(r),
             this);
  }
  if (!list) {
    // A new value changes this one label only, so the item is kept and its text is read again from
    // the table.
    if (RememberedRecord(&m, &record)) item->setText(0, TreeDisplayText(ItemText(Info().items[record])));
    return;
  }
  // After a list edit the whole message is rebuilt from its root, not just the edited branch.
  QTreeWidgetItem* root = item;
  while (root->parent() != nullptr) root = root->parent();
  // Moved to the root first, since DeleteChildren frees the edited item.
  m_remembered = root;
  DeleteChildren(root);
  AddItems(root, m, true);
}
