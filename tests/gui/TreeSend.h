// Sends a message from the message tree as a user does: a right click on the
// message's label and "Send" from its popup menu. Shared by the end-to-end
// window test and the screenshot driver; free of GoogleTest.
#pragma once

#include "MsgView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <memory>

// The top-level item whose text ends with the SxFy name ("! S1F1", "  S1F1").
inline QTreeWidgetItem* TreeRoot(CMsgView* view, const QString& sf) {
  QTreeWidget* tree = view->Tree();
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = tree->topLevelItem(i);
    if (item->text(0).mid(2) == sf) return item;
  }
  return nullptr;
}

// What the popup offered: its entry texts; chosen when Send was clicked.
struct TreePopupSeen {
  bool shown = false;
  bool chosen = false;
  QStringList texts;
};

// Right click on the root's label; the popup's entry of the command id is
// clicked when enabled (the menu is closed otherwise).
inline std::shared_ptr<TreePopupSeen> TreeCommand(CMsgView* view, const QString& sf, int id = ID_MSG_SEND) {
  auto seen = std::make_shared<TreePopupSeen>();
  QTreeWidgetItem* item = TreeRoot(view, sf);
  if (item == nullptr) return seen;
  QAction* wanted = view->Action(id);
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [seen, started, poll, wanted]() {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      // Ending the cycle destroys this closure: what it needs is taken out
      // first.
      const std::shared_ptr<TreePopupSeen> keep = seen;
      QAction* const want = wanted;
      *poll = nullptr;
      keep->shown = true;
      QAction* target = nullptr;
      for (QAction* a : menu->actions()) {
        keep->texts << a->text();
        if (a == want && a->isEnabled()) target = a;
      }
      if (target != nullptr) {
        keep->chosen = true;
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(target).center());
      } else {
        menu->close();
      }
      return;
    }
    if (started->elapsed() > 20000) {
      *poll = nullptr;
      return;
    }
    QTimer::singleShot(10, [poll]() {
      if (*poll) (*poll)();
    });
  };
  QTimer::singleShot(0, [poll]() {
    if (*poll) (*poll)();
  });
  QTreeWidget* tree = view->Tree();
  tree->scrollToItem(item);
  const QRect r = tree->visualItemRect(item);
  QTest::mouseClick(tree->viewport(), Qt::RightButton, Qt::NoModifier, QPoint(r.left() + 4, r.center().y()));
  if (!QTest::qWaitFor([seen] { return seen->shown; }, 5000)) seen->shown = false;
  return seen;
}
