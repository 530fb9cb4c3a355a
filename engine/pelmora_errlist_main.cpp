// pelmora-errlist: prints the list of the library's error codes.
//   pelmora-errlist [-e] [-w] [-h]
#include "ZRSErrList.h"

int main(int argc, char** argv) { return ZRSErrListMain("PelmoraErrList", argc, argv); }
