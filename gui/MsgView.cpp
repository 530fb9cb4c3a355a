#include "MsgView.h"

#include "EditDlg.h"
#include "GuiText.h"
#include "GuiUtil.h"
#include "MainFrm.h"
#include "MainView.h"
#include "MsgBox.h"
#include "PelmoraApp.h"
#include "ReplyDlg.h"
#include "SimControls.h"
#include "ZRSMssg.h"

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
#include <vector>

namespace {

constexpr int kTreeDataRole = Qt::UserRole;
constexpr int32_t kAnyCount = 0x7FFFFFFF;

bool IsList(const ItemRecord& r) { return (r.format & 0xFF) == 0; }
bool IsText(int32_t format) { return (format & 0x38) == 0x10; }
bool IsFile(const ItemRecord& r) { return (r.attributes & kZRSAppItemFile) != 0; }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return out;
}

QString Text(const char* english, const char* japanese) {
  return QString::fromUtf8(g_bEnglish != 0 ? english : japanese);
}

void ErrorBox(const QString& text, QWidget* parent) {
  ShowBox(text, QStringLiteral("Error"), BoxIcon::Exclamation, kBoxOk, 0, parent);
}

// The text of local bytes as the tree shows it: a byte that is not CP932 and
// a control character get visible marks, so a label never breaks a line.
QString TreeDisplayText(const std::string& local) {
  bool plain = true;
  for (char c : local) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return QString::fromLatin1(local.data(), static_cast<qsizetype>(local.size()));
  QString text = LocalToQString(local);
  for (QChar& ch : text) {
    const char16_t u = ch.unicode();
    if (u < 0x20) ch = QChar(static_cast<char16_t>(0x2400 + u));
    if (u == 0x7F) ch = QChar(static_cast<char16_t>(0x2421));
  }
  return text;
}

std::string MaximumText(int32_t maximum) { return maximum == kAnyCount ? std::string(" ") : std::to_string(maximum); }

}  // namespace

// ---- Text functions ---------------------------------------------------------------

// The codec's keyword, two characters wide; format 022 is always M, with the
// character set when it is one the codec converts.
std::string SecsFormatName(int32_t form) {
  const auto code = static_cast<uint32_t>(form) & 0xFF;
  int index = ZRSMssgFormatIndex(code);
  if (index < 0) return "  ";
  std::string name;
  if (code == kSecsFormatText2) {
    index = kSecsIndexM;
    const uint32_t charset = (static_cast<uint32_t>(form) >> 16) & 0xFFFF;
    if (ZRSMssgCharsetConverted(charset)) name = std::to_string(charset);
  }
  name.insert(0, SecsFormatTable[static_cast<std::size_t>(index)].keyword);
  name.resize(std::max<std::size_t>(name.size(), 2), ' ');
  return name;
}

void SecsValuesToText(std::string* out, const void* values, int32_t format, int32_t count, int maxBytes) {
  out->clear();
  if (values == nullptr || count <= 0) return;
  const auto code = static_cast<uint32_t>(format) & 0xFF;
  const int index = ZRSMssgFormatIndex(code);
  if (index < 0) return;
  const auto size = static_cast<std::size_t>(SecsFormatTable[static_cast<std::size_t>(index)].size);
  const auto* base = static_cast<const uint8_t*>(values);
  char text[64];
  for (int32_t i = 0; i < count; ++i) {
    if (ZRSMssgElementText(text, sizeof text, code, base + static_cast<std::size_t>(i) * size, kSecsElementView) == 0) {
      return;  // a list or a text has no elements to show
    }
    if (i > 0) out->push_back(',');
    out->append(text);
    if (maxBytes >= 0 && out->size() > static_cast<std::size_t>(maxBytes)) return;
  }
}

std::string ItemText(const ItemRecord& record) {
  const std::string type = SecsFormatName(record.format);
  const std::string name(record.name, strnlen(record.name, sizeof record.name));
  std::string text;
  if (record.maximumCount == record.minimumCount) {
    text = Format("%s[%d]%s", type.c_str(), record.count, name.c_str());
  } else {
    const std::string maximum = MaximumText(record.maximumCount);
    const bool choice = IsList(record) && (record.attributes & kZRSAppItemChoice) != 0;
    text = Format(choice ? "%s[%d(%d|%s)]%s" : "%s[%d(%d..%s)]%s", type.c_str(), record.count,
                  record.minimumCount, maximum.c_str(), name.c_str());
  }
  if (!IsList(record)) {
    std::string value;
    if (record.value != nullptr) {
      const auto bytes = static_cast<std::size_t>(std::max<int64_t>(
          0, int64_t{std::max(record.count, 0)} * std::max(record.elementSize, 0)));
      if (IsText(record.format) || IsFile(record)) {
        // Past the item's limit the text is cut anyway: no need to look further.
        const char* v = reinterpret_cast<const char*>(record.value);
        value.push_back('"');
        value.append(v, strnlen(v, std::min<std::size_t>(bytes, kItemTextBytes + 1)));
        value.push_back('"');
      } else {
        SecsValuesToText(&value, record.value, record.format, record.count, kItemTextBytes);
      }
    }
    text.push_back('=');
    text += value;
  }
  TruncateMbcs(text, kItemTextBytes);
  return text;
}

std::string RootText(const char* name, int32_t definitionFlags, uint32_t setup) {
  const int32_t side = (setup & SETUP_HOST) != 0 ? 1 : 2;
  const std::string n(name, strnlen(name, kZRSAppNameSize));
  return Format("%c %s", (definitionFlags & side) != 0 ? '!' : ' ', n.c_str());
}

int DirectionMask(uint32_t setup) {
  if ((setup & SETUP_DIRECTION_CHECK) == 0) return 3;
  return (setup & SETUP_HOST) != 0 ? 1 : 2;
}

bool ItemEditable(const ItemRecord& record) {
  return record.minimumCount != record.maximumCount || !IsList(record);
}

bool TestModeWantsHeader(const char* name, int32_t sf) {
  int stream = 0;
  int function = 0;
  if (name == nullptr || std::sscanf(name, "S%dF%d", &stream, &function) != 2) {
    stream = (sf >> 8) & 0x7F;
    function = sf & 0xFF;
  }
  return stream != 9 && function != 0;
}

std::string SendErrorText(int32_t rc, int devid, bool english) {
  return SendErrorBoxText(rc, static_cast<int>(static_cast<unsigned>(devid) & 0xFFFFu), english);
}

// ---- The pane ---------------------------------------------------------------------

CMsgView::CMsgView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MsgView"));
  m_tree = new QTreeWidget(this);
  m_tree->setObjectName(QStringLiteral("ctl%1").arg(IDC_MSG_TREE));
  m_tree->setHeaderHidden(true);
  m_tree->setColumnCount(1);
  m_tree->setRootIsDecorated(true);
  m_tree->setItemsExpandable(true);
  m_tree->setExpandsOnDoubleClick(false);
  m_tree->setUniformRowHeights(true);
  m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
  // No context menu of the tree or of a window around it: the view shows its own.
  m_tree->setContextMenuPolicy(Qt::PreventContextMenu);
  m_tree->header()->setStretchLastSection(false);
  m_tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  m_tree->viewport()->installEventFilter(this);
  setFocusProxy(m_tree);
  connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this]() { OnNMDblclkTree(); });
  DoDataExchange();
}

CMsgView::~CMsgView() = default;

CMsgView* CMsgView::CreateObject() { return new CMsgView(); }

bool CMsgView::Create(QWidget* parent) {
  setParent(parent);
  show();
  return true;
}

void CMsgView::DoDataExchange() { m_tree->setGeometry(rect()); }

void CMsgView::OnInitialUpdate() {
  if (m_initialised) return;
  m_initialised = true;
  if (CreatePopupMenus() != 0) {
    ShowBox(Text("Creation of popup menu failed.", "ポップアップメニューの作成に失敗しました。"), QString(),
            BoxIcon::Exclamation, kBoxOk, 0, this);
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
  if (cx == 0 || cy == 0 || m_tree == nullptr) return;
  m_tree->setGeometry(0, 0, cx, cy);
}

bool CMsgView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_tree->viewport() && PreTranslateMessage(watched, event)) return true;
  return QWidget::eventFilter(watched, event);
}

bool CMsgView::PreTranslateMessage(QObject* /*watched*/, QEvent* event) {
  if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::RightButton) return false;
  // A right press is always the view's.
  if (g_nSimState.load() != kSimRunning) return true;
  const QPoint at = mouse->position().toPoint();
  QTreeWidgetItem* item = m_tree->itemAt(at);
  if (item == nullptr) return true;
  // Only a hit on the label counts, not the row's blank right of it.
  const QRect cell = m_tree->visualItemRect(item);
  const int label = m_tree->fontMetrics().horizontalAdvance(item->text(0)) + 2 * m_tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 6;
  if (at.x() < cell.left() || at.x() > cell.left() + label) return true;
  ShowPopupMenu(item, mouse->globalPosition().toPoint());
  return true;
}

void CMsgView::ShowPopupMenu(QTreeWidgetItem* item, const QPoint& screen) {
  if (item == nullptr) return;
  m_tree->setCurrentItem(item);
  item->setSelected(true);
  m_remembered = item;
  if (m_msgMenu == nullptr || m_itemMenu == nullptr) return;
  const uint32_t data = ItemData(item);
  const int message = static_cast<int>(data >> 16) - 1;
  QMenu* menu = nullptr;
  if ((data & 0xFFFF) != 0) {
    int m = 0;
    int record = 0;
    m_actEdit->setEnabled(RememberedRecord(&m, &record) && ItemEditable(g_simInfo.items[record]));
    menu = m_itemMenu;
  } else {
    bool send = false;
    if (g_nConnState.load() == 3 && message >= 0 && message < g_simInfo.messageCount &&
        g_simInfo.messageFlags != nullptr) {
      send = (g_simInfo.messageFlags[message] & DirectionMask(g_dwSetup)) != 0;
    }
    m_actSend->setEnabled(send);
    m_actInit->setEnabled(true);
    menu = m_msgMenu;
  }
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

void CMsgView::OnNMDblclkTree() {
  if (g_nSimState.load() != kSimRunning) return;
  QTreeWidgetItem* item = m_tree->currentItem();
  if (item == nullptr || !item->isSelected()) return;
  m_remembered = item;
  if ((ItemData(item) & 0xFFFF) != 0) {
    int m = 0;
    int record = 0;
    if (RememberedRecord(&m, &record) && ItemEditable(g_simInfo.items[record])) OnCommand(ID_ITEM_EDIT);
  } else {
    int m = 0;
    if (g_nConnState.load() == 3 && RememberedRoot(&m) && g_simInfo.messageFlags != nullptr &&
        (g_simInfo.messageFlags[m] & DirectionMask(g_dwSetup)) != 0) {
      OnCommand(ID_MSG_SEND);
    }
  }
}

bool CMsgView::RememberedRoot(int* message) const {
  if (g_nSimState.load() != kSimRunning || m_remembered == nullptr) return false;
  const uint32_t data = ItemData(m_remembered);
  if ((data & 0xFFFF) != 0) return false;
  const int m = static_cast<int>(data >> 16) - 1;
  if (m < 0 || m >= g_simInfo.messageCount || g_simInfo.messageNames == nullptr) return false;
  *message = m;
  return true;
}

bool CMsgView::RememberedRecord(int* message, int* record) const {
  if (g_nSimState.load() != kSimRunning || m_remembered == nullptr) return false;
  const uint32_t data = ItemData(m_remembered);
  const int position = static_cast<int>(data & 0xFFFF);
  const int m = static_cast<int>(data >> 16) - 1;
  if (position == 0 || m < 0 || m >= g_simInfo.messageCount || g_simInfo.items == nullptr ||
      g_simInfo.firstItem == nullptr || g_simInfo.itemRecordCount == nullptr) {
    return false;
  }
  if (position > g_simInfo.itemRecordCount[m]) return false;
  const int r = g_simInfo.firstItem[m] + position - 1;
  if (r < 0 || r >= g_simInfo.itemCapacity) return false;
  *message = m;
  *record = r;
  return true;
}

std::string CMsgView::MessageName(int message) const {
  const char* name = g_simInfo.messageNames[message];
  return std::string(name, strnlen(name, kZRSAppNameSize));
}

// ---- Filling ----------------------------------------------------------------------

void CMsgView::FillTree() {
  m_remembered = nullptr;
  m_tree->setUpdatesEnabled(false);
  m_tree->clear();
  const SimInfo& info = g_simInfo;
  if (info.messageNames != nullptr && info.messageFlags != nullptr) {
    const int count = std::min(info.messageCount, kMsgTreeMaxMessages);
    QList<QTreeWidgetItem*> roots;
    roots.reserve(count);
    for (int i = 0; i < count; ++i) {
      auto* root = new QTreeWidgetItem();
      root->setText(0, TreeDisplayText(RootText(info.messageNames[i], info.messageFlags[i], g_dwSetup)));
      root->setData(0, kTreeDataRole, TreeItemData(i, 0));
      roots.append(root);
    }
    m_tree->addTopLevelItems(roots);
    for (int i = 0; i < count; ++i) AddItems(roots[i], i, false);
  }
  m_tree->setUpdatesEnabled(true);
}

void CMsgView::AddItems(QTreeWidgetItem* root, int message, bool scroll) {
  const SimInfo& info = g_simInfo;
  if (root == nullptr || info.items == nullptr || info.firstItem == nullptr || info.itemRecordCount == nullptr ||
      message < 0 || message >= info.messageCount) {
    return;
  }
  const int first = info.firstItem[message];
  int n = std::min(info.itemRecordCount[message], kMsgTreeMaxRecords);
  if (first < 0 || n <= 0) return;
  n = std::min(n, info.itemCapacity - first);
  QTreeWidgetItem* parents[kMsgTreeMaxDepth + 2] = {};
  parents[0] = root;
  QTreeWidgetItem* last = nullptr;
  std::vector<QTreeWidgetItem*> withChildren;
  for (int p = 1; p <= n; ++p) {
    const ItemRecord& rec = info.items[first + p - 1];
    if (rec.excluded != 0) continue;
    const int d = rec.depth;
    if (d < 0 || d > kMsgTreeMaxDepth || parents[d] == nullptr) continue;
    auto* item = new QTreeWidgetItem(parents[d]);
    if (d > 0 && parents[d]->childCount() == 1) withChildren.push_back(parents[d]);
    item->setText(0, TreeDisplayText(ItemText(rec)));
    item->setData(0, kTreeDataRole, TreeItemData(message, p));
    parents[d + 1] = item;
    last = item;
  }
  // Every item is shown expanded; the root keeps its own state.
  for (QTreeWidgetItem* item : withChildren) item->setExpanded(true);
  if (scroll) {
    if (last != nullptr) m_tree->scrollToItem(last);
    m_tree->scrollToItem(root);
  }
}

void CMsgView::DeleteChildren(QTreeWidgetItem* item) {
  if (item == nullptr) return;
  while (item->childCount() > 0) delete item->takeChild(0);
}

// ---- Commands ---------------------------------------------------------------------

void CMsgView::OnSend() {
  if (g_nConnState.load() != 3) return;
  int m = 0;
  if (!RememberedRoot(&m) || g_simInfo.messageSf == nullptr) return;
  const std::string name = MessageName(m);
  const int32_t built = ZRSAppItemsBuildMessage(0, &g_simInfo, name.c_str(), m);
  if (built < 0) {
    ErrorBox(Text("Error occurred during the construction process of SECS Message. (%1)",
                  "SECS Message の構築処理でエラーが発生しました。(%1)")
                 .arg(built),
             this);
    return;
  }
  // The GUI thread never waits for the display lock: lines go deferred.
  uint32_t flags = kZRSAppSendDeferred;
  const int32_t sf = g_simInfo.messageSf[m];
  SecsHeader header{};
  XmodBlock xmod{};
  bool withXmod = false;
  int32_t length = built;
  if (g_bTestMode == 1 && g_nSeqState.load() == 0 && TestModeWantsHeader(name.c_str(), sf)) {
    const int32_t r = ZRSAppSendMessage(kZRSAppSendDeferred | kZRSAppSendHeaderOnly, sf, &header, nullptr,
                                        g_simInfo.messageBuffer, length, name.c_str());
    if (r < 0) {
      ErrorBox(Text("Error occurred during acquisition processing of the SECS Message header. (%1)",
                    "SECS Message の送信ヘッダの取得処理でエラーが発生しました。(%1)")
                   .arg(r),
               this);
      return;
    }
    CSendDlg dialog(&header, &xmod, &length, this);
    if (dialog.exec() != QDialog::Accepted) return;
    // The dialog ran an event loop: the run may have ended meanwhile.
    if (g_nSimState.load() != kSimRunning) return;
    flags = kZRSAppSendDeferred | kZRSAppSendPrepared;
    withXmod = true;
  }
  const int devid = g_pMainView != nullptr ? g_pMainView->GetDeviceId() : 0;
  const int32_t r = ZRSAppSendMessage(flags, sf, &header, withXmod ? &xmod : nullptr, g_simInfo.messageBuffer,
                                      length, name.c_str());
  if (r < 0) ErrorBox(QString::fromStdString(SendErrorText(r, devid, g_bEnglish != 0)), this);
}

void CMsgView::OnInitialize() {
  int m = 0;
  if (!RememberedRoot(&m)) return;
  QTreeWidgetItem* root = m_remembered;
  const std::string name = MessageName(m);
  const int32_t r = ZRSAppItemsInitMessage(0, &g_simInfo, name.c_str(), m);
  if (r < 0) {
    ErrorBox(Text("Error occurred during message initialization processing. (%1)",
                  "メッセージの初期化処理でエラーが発生しました。(%1)")
                 .arg(r),
             this);
  }
  DeleteChildren(root);
  AddItems(root, m, true);
}

void CMsgView::OnEditItem() {
  int m = 0;
  int record = 0;
  if (!RememberedRecord(&m, &record)) return;
  QTreeWidgetItem* item = m_remembered;
  CEditDlg dialog(g_simInfo.items[record], this);
  if (dialog.exec() != QDialog::Accepted) return;
  // The dialog ran an event loop: look the record up again.
  if (m_remembered != item || !RememberedRecord(&m, &record)) return;
  const ItemRecord& rec = g_simInfo.items[record];
  const std::string message = MessageName(m);
  const std::string name(rec.name, strnlen(rec.name, sizeof rec.name));
  const bool list = IsList(rec);
  int32_t r = 0;
  if (!list) {
    r = ZRSAppItemsSetValue(0, &g_simInfo, message.c_str(), name.c_str(), m, record, dialog.ResultCount(),
                            dialog.ValueBuffer());
  } else {
    r = ZRSAppItemsSetCount(0, &g_simInfo, message.c_str(), name.c_str(), m, record, dialog.ResultCount());
  }
  if (r < 0) {
    ErrorBox(Text("Error occurred during the change process of the message item. (%1)",
                  "メッセージ項目の変更処理でエラーが発生しました。(%1)")
                 .arg(r),
             this);
  }
  if (!list) {
    if (RememberedRecord(&m, &record)) item->setText(0, TreeDisplayText(ItemText(g_simInfo.items[record])));
    return;
  }
  QTreeWidgetItem* root = item;
  while (root->parent() != nullptr) root = root->parent();
  m_remembered = root;
  DeleteChildren(root);
  AddItems(root, m, true);
}
