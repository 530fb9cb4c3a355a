// Helpers of the window tests.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

// Answers the next modal widget: a single-shot timer looks for
// QApplication::activeModalWidget() and hands it to act, retrying every 10 ms
// for up to 20 s. *seen becomes true when a modal widget was found.
inline void AnswerNextModal(std::function<void(QWidget*)> act, std::shared_ptr<bool> seen = nullptr) {
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [act = std::move(act), seen, started, poll]() {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      if (seen) *seen = true;
      act(modal);
      *poll = nullptr;  // ends the cycle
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
