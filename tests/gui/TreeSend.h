// Sends a message from the message tree as a user does: a right click on the
// message's label and "Send" from its popup menu. Shared by the end-to-end
// window test and the screenshot driver; free of GoogleTest.
#pragma once

#include "GuiTestUtil.h"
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
  OnNextWidget<QMenu>([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
                      [seen, wanted](QMenu* menu) {
                        seen->shown = true;
                        QAction* target = nullptr;
                        for (QAction* a : menu->actions()) {
                          seen->texts << a->text();
                          if (a == wanted && a->isEnabled()) target = a;
                        }
                        if (target != nullptr) {
                          seen->chosen = true;
                          QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier,
                                            menu->actionGeometry(target).center());
                        } else {
                          menu->close();
                        }
                      });
  QTreeWidget* tree = view->Tree();
  tree->scrollToItem(item);
  const QRect r = tree->visualItemRect(item);
  QTest::mouseClick(tree->viewport(), Qt::RightButton, Qt::NoModifier, QPoint(r.left() + 4, r.center().y()));
  if (!QTest::qWaitFor([seen] { return seen->shown; }, 5000)) seen->shown = false;
  return seen;
}
