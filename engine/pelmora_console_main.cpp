// pelmora-console: the simulator engine driven from the console.
//   pelmora-console [e|h] [options..]   (-h lists the options)
#include "ZRSAppSConsole.h"

int main(int argc, char** argv) { return ZRSAppConsoleMain("PelmoraConsole", argc, argv); }
