// The one box function of the window: every message box goes through it.
#pragma once

#include <QString>

class QWidget;

enum class BoxIcon { None, Information, Exclamation, Stop, Question };

// Button sets.
constexpr int kBoxOk = 0;
constexpr int kBoxOkCancel = 1;
constexpr int kBoxAbortRetryIgnore = 2;
constexpr int kBoxYesNoCancel = 3;
constexpr int kBoxYesNo = 4;
constexpr int kBoxRetryCancel = 5;

// Buttons pressed.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdAbort = 3;
constexpr int kIdRetry = 4;
constexpr int kIdIgnore = 5;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// The caption of a box that has none of its own.
inline constexpr const char* kBoxDefaultCaption = "Pelmora";

// Set (to any value) only by tests that start the built program: every box
// then writes its caption, icon and text to standard error and is answered
// with its default button at once.
inline constexpr const char* kBoxToStderrVariable = "PELMORA_BOX_TO_STDERR";

// Called with every box built by ShowBox before it shows (null: none).
class QMessageBox;
using ShowBoxHook = void (*)(QMessageBox* box);
void SetBoxHook(ShowBoxHook hook);

// Shows a modal box and returns the button pressed (kId...). defaultButton is
// the index of the default button in the set (0 the first); Escape and closing
// the box press Cancel, No or the only button.
int ShowBox(const QString& text, const QString& caption = QString(), BoxIcon icon = BoxIcon::None,
            int buttons = kBoxOk, int defaultButton = 0, QWidget* parent = nullptr);
