#include "pour/stages.hpp"

namespace pour {

// Not built yet: an all-zero field, every cell outside.
Field mergeFields(const PourGrid& grid, const float* /*zoneField*/, const float* /*obstacleField*/,
                  const float* /*reliefField*/) {
  return zeroField(grid.n);
}

}  // namespace pour
