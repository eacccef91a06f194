#include "pour/stages.hpp"

namespace pour {

// Not built yet: the gate is real; past it, no cell counts as blocked, so
// the stage ends after its first point and removes nothing.
void removeThinNecks(const Input& input, const PourGrid& /*grid*/, float* /*fillField*/,
                     const float* /*obstacleField*/, const float* /*reliefField*/, const ThinMarkFn& reached) {
  const double minWidth = input.zone.minWidth;
  const double rc = (minWidth * 0.5) / input.step;  // removal radius in cells
  if (!(minWidth > 0) || !(rc >= 1)) return;
  reached(ThinMark::Blocked);
}

}  // namespace pour
