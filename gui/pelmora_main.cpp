// The window program. Started as "pelmorae" (any name beginning "PelmoraE")
// it speaks English, under any other name beginning "Pelmora" Japanese.
#include "PelmoraApp.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication application(argc, argv);  // takes its own options out of argv
  InitAppGlobals();
  theApp.SetArguments(argc, argv);
  int rc = 0;
  if (theApp.InitInstance() != 0) rc = QApplication::exec();
  DestroyAppGlobals();
  return rc;
}
