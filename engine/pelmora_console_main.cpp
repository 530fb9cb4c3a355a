// Console front-end of the simulator. Until the engine stands it reports the
// build of the libraries it links.
#include <cstdio>

int main() {
  std::printf("Pelmora console (libraries built %s %s)\n", __DATE__, __TIME__);
  return 0;
}
