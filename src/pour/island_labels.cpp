#include "pour/stages.hpp"

namespace pour {

// Not built yet: no region in any row.
RegionLabels labelRegions(const float* /*fillField*/, std::uint64_t /*nx*/, std::uint64_t ny) {
  RegionLabels labels;
  labels.rows.resize(ny);
  return labels;
}

}  // namespace pour
