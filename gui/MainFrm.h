// The main window of the program.
#pragma once

#include <QMainWindow>

inline constexpr const char* kMainFrameTitle = "Halvern Pelmora";
constexpr int kMainFrameWidth96 = 852;   // at 96 dpi, scaled by DpiScaleX
constexpr int kMainFrameHeight96 = 614;  // at 96 dpi, scaled by DpiScaleY

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  explicit CMainFrame(QWidget* parent = nullptr);
  ~CMainFrame() override;
};
