#include "pour/stages.hpp"

namespace pour {

// Not built yet: touches nothing and removes nothing.
IslandResult removeIslands(const PourGrid& /*grid*/, float* /*fillField*/, const RegionLabels& /*labels*/,
                           const std::vector<SameItem>& /*same*/) {
  return {};
}

}  // namespace pour
