/*
 * Builds a modal message box from a button set and translates the pressed button back to the
 * caller's own id. One ordered list of button definitions drives the whole path: the default
 * index, the Escape choice and the final lookup are positions in it. With the environment variable
 * set, the box is written to standard error and the default answer returned, without a window or a
 * call of the hook.
 */
#include "MsgBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <vector>

namespace {

struct ButtonDef {
  QMessageBox::StandardButton button;
  int id;
};

// The order matters: defaultButton counts in it. An unknown set falls back to a single OK.
std::vector<ButtonDef> buttonSet(int buttons) {
  switch (buttons) {
    case kBoxOkCancel:
      return {{QMessageBox::Ok, kIdOk}, {QMessageBox::Cancel, kIdCancel}};
    case kBoxAbortRetryIgnore:
      return {{QMessageBox::Abort, kIdAbort}, {QMessageBox::Retry, kIdRetry}, {QMessageBox::Ignore, kIdIgnore}};
    case kBoxYesNoCancel:
      return {{QMessageBox::Yes, kIdYes}, {QMessageBox::No, kIdNo}, {QMessageBox::Cancel, kIdCancel}};
    case kBoxYesNo:
      return {{QMessageBox::Yes, kIdYes}, {QMessageBox::No, kIdNo}};
    case kBoxRetryCancel:
      return {{QMessageBox::Retry, kIdRetry}, {QMessageBox::Cancel, kIdCancel}};
    default:
      return {{QMessageBox::Ok, kIdOk}};
  }
}

// The button that Escape presses: Cancel, else No, else the only button.
int escapeIndex(const std::vector<ButtonDef>& defs) {
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (defs[i].id == kIdCancel) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (defs[i].id == kIdNo) return static_cast<int>(i);
  }
  // Abort, Retry, Ignore is the set that gives -1, having three buttons and neither Cancel nor No.
  return defs.size() == 1 ? 0 : -1;
}

const char* iconName(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Information: return "information";
    case BoxIcon::Exclamation: return "exclamation";
    case BoxIcon::Stop: return "stop";
    case BoxIcon::Question: return "question";
    default: return "none";
  }
}

QMessageBox::Icon qtIcon(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Information: return QMessageBox::Information;
    case BoxIcon::Exclamation: return QMessageBox::Warning;
    case BoxIcon::Stop: return QMessageBox::Critical;
    case BoxIcon::Question: return QMessageBox::Question;
    default: return QMessageBox::NoIcon;
  }
}

ShowBoxHook g_boxHook = nullptr;

}  // namespace

void SetBoxHook(ShowBoxHook hook) { g_boxHook = hook; }

int ShowBox(const QString& text, const QString& caption, BoxIcon icon, int buttons,
            int defaultButton, QWidget* parent) {
  const std::vector<ButtonDef> defs = buttonSet(buttons);
  // Corrected before either path uses it as an index. With OK and Cancel, 2 becomes 0.
  if (defaultButton < 0 || defaultButton >= static_cast<int>(defs.size())) defaultButton = 0;
  const QString title = caption.isEmpty() ? QString::fromLatin1(kBoxDefaultCaption) : caption;

  if (qEnvironmentVariableIsSet(kBoxToStderrVariable)) {
    const QByteArray c = title.toUtf8();
    const QByteArray t = text.toUtf8();
    std::fprintf(stderr, "box caption: %s\nbox icon: %s\nbox text:\n%s\nbox end\n", c.constData(),
                 iconName(icon), t.constData());
    std::fflush(stderr);
    return defs[static_cast<std::size_t>(defaultButton)].id;
  }

  QMessageBox box(qtIcon(icon), title, text, QMessageBox::NoButton,
                  parent != nullptr ? parent : QApplication::activeWindow());
  std::vector<QPushButton*> pushButtons;
  // Added in the order of defs, so pushButtons[i] belongs to defs[i].
  for (const ButtonDef& d : defs) pushButtons.push_back(box.addButton(d.button));
  box.setDefaultButton(pushButtons[static_cast<std::size_t>(defaultButton)]);
  const int escape = escapeIndex(defs);
  if (escape >= 0) box.setEscapeButton(pushButtons[static_cast<std::size_t>(escape)]);
  // Called when the buttons, default and Escape are set, just before exec blocks.
  if (ShowBoxHook hook = g_boxHook) hook(&box);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (clicked == pushButtons[i]) return defs[i].id;
  }
  // No button of the set matched, so the result is what Escape stands for, or kIdCancel where the
  // set has no such button.
  return escape >= 0 ? defs[static_cast<std::size_t>(escape)].id : kIdCancel;
}
