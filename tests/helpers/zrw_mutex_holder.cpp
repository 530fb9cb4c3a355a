// Second process for the named-mutex tests: opens the named mutex given as
// its first argument (creating it when the second argument is "create"),
// takes it, reports "locked" on stdout and then waits to be killed.
#include "ZRWResource.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s name [create]\n", argv[0]);
    return 2;
  }
  const int flags = (argc > 2 && std::strcmp(argv[2], "create") == 0) ? kZRWResourceCreate : 0;
  ZRWMutexRecord mutex{};
  if (ZRWResourceOpen(&mutex, flags, argv[1]) != 0) {
    std::printf("open failed\n");
    return 1;
  }
  const int rc = ZRWResourceLock(&mutex, 0, 0);
  if (rc != 0) {
    std::printf("lock failed %d\n", rc);
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
