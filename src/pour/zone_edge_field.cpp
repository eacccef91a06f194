#include "pour/stages.hpp"

namespace pour {

// Not built yet: every cell lies far outside the zone, so nothing is filled.
Field buildZoneField(const Input& /*input*/, const PourGrid& grid) {
  return fillConstant(grid.n, -grid.clampDistF);
}

}  // namespace pour
