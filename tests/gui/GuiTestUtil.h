// Helpers of the window tests.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Makes a shown dialog the active window and waits until one of its widgets
// has the focus: focus moves (and leaves an edit) in the active window only.
inline bool Activate(QWidget* dlg) {
  dlg->activateWindow();
  return QTest::qWaitFor(
      [dlg] {
        QWidget* f = QApplication::focusWidget();
        return dlg->isActiveWindow() && f != nullptr && dlg->isAncestorOf(f);
      },
      10000);
}

// Looks on the GUI thread every 10 ms (first at once), from whatever event
// loop runs (a dialog's or a menu's own included), for the widget find gives;
// hands it to act once and ends. Gives up after 20 s, or as soon as
// stillWanted (when given) says no.
// The looks still under way: each holds itself until it ends, so a test
// ends the ones it leaves (EndPendingLooks) before the process may exit.
inline std::vector<std::weak_ptr<std::function<void()>>>& PendingLooks() {
  static std::vector<std::weak_ptr<std::function<void()>>> looks;
  return looks;
}
inline void EndPendingLooks() {
  for (const auto& look : PendingLooks()) {
    if (const auto poll = look.lock()) *poll = nullptr;
  }
  PendingLooks().clear();
}

template <typename W>
void OnNextWidget(std::function<W*()> find, std::function<void(W*)> act,
                  std::function<bool()> stillWanted = nullptr) {
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  auto poll = std::make_shared<std::function<void()>>();
  PendingLooks().push_back(poll);
  *poll = [find = std::move(find), act = std::move(act), stillWanted = std::move(stillWanted), started, poll]() {
    if (stillWanted && !stillWanted()) {
      *poll = nullptr;
      return;
    }
    if (W* w = find()) {
      // Ending the cycle destroys this closure: what the call needs is
      // taken out first (act may run a nested event loop).
      const std::function<void(W*)> run = act;
      *poll = nullptr;
      run(w);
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
}

// Acts on the next modal dialog of type T once it shows; the flag returned
// becomes true when it was found.
template <typename T>
std::shared_ptr<bool> OnNextDialog(std::function<void(T*)> act, std::function<bool()> stillWanted = nullptr) {
  auto seen = std::make_shared<bool>(false);
  OnNextWidget<T>([] { return qobject_cast<T*>(QApplication::activeModalWidget()); },
                  [seen, act = std::move(act)](T* dlg) {
                    *seen = true;
                    act(dlg);
                  },
                  std::move(stillWanted));
  return seen;
}

// Answers the next modal widget whatever its type; *seen becomes true when
// one was found.
inline void AnswerNextModal(std::function<void(QWidget*)> act, std::shared_ptr<bool> seen = nullptr) {
  OnNextWidget<QWidget>([] { return QApplication::activeModalWidget(); },
                        [seen, act = std::move(act)](QWidget* w) {
                          if (seen) *seen = true;
                          act(w);
                        });
}

// What a message box showed.
struct SeenBox {
  bool shown = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;
};

// Records the next message box and presses the button whose standard role is
// press (or the default button when press is NoButton).
inline std::shared_ptr<SeenBox> AnswerNextBox(QMessageBox::StandardButton press = QMessageBox::NoButton) {
  auto seen = std::make_shared<SeenBox>();
  AnswerNextModal([seen, press](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box == nullptr) {
      w->close();
      return;
    }
    seen->shown = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->icon = box->icon();
    for (QAbstractButton* b : box->buttons()) seen->buttons << b->text();
    QAbstractButton* target = press != QMessageBox::NoButton ? static_cast<QAbstractButton*>(box->button(press))
                                                             : static_cast<QAbstractButton*>(box->defaultButton());
    if (target != nullptr) {
      target->click();
    } else {
      box->reject();
    }
  });
  return seen;
}
