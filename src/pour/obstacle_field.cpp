#include "pour/stages.hpp"

namespace pour {

// Not built yet: the fields as they start, before any shape is carved in.
ObstacleFields buildObstacleFields(const Input& input, const PourGrid& grid) {
  ObstacleFields out;
  out.obstacle = fillConstant(grid.n, grid.clampDistF);
  if (!input.relief.empty()) out.relief = fillConstant(grid.n, grid.clampDistF);
  return out;
}

}  // namespace pour
