#include "pour/stages.hpp"

namespace pour {

// Not built yet: no polygon.
std::vector<FillPoly> buildFillPolys(std::vector<ContourLoop> /*loops*/, const PourGrid& /*grid*/,
                                     const RegionLabels& /*labels*/, const TouchMap& /*touches*/) {
  return {};
}

}  // namespace pour
