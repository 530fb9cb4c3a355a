// Composer item tables of the simulator information record.
//
// The start, stop and the reload of the definitions call these two; until
// the composer's expansion of the definitions is built, the item tables stay
// empty and nothing is filled or freed.
#include "ZRSAppS.h"

int32_t ZRSAppItemsBuildAll(int32_t, SimInfo* info) {
  if (info != nullptr) info->itemCount = 0;
  return 0;
}

int32_t ZRSAppItemsFreeAll(int32_t, SimInfo*) { return 0; }
