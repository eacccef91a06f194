#include "pour/stages.hpp"

namespace pour {

// Not built yet: no outline.
std::vector<ContourLoop> traceContours(const float* /*fillField*/, std::uint64_t /*nx*/, std::uint64_t /*ny*/,
                                       double /*ox*/, double /*oy*/, double /*step*/) {
  return {};
}

}  // namespace pour
