#include "pour/stages.hpp"

namespace pour {

// Not built yet: draws nothing but counts the spokes it would draw.
std::uint32_t drawSpokes(const Input& input, const PourGrid& /*grid*/, float* /*fillField*/,
                         const float* /*zoneField*/, const float* /*obstacleField*/) {
  if (!input.zone.thermal || input.spokePads.empty()) return 0;
  return static_cast<std::uint32_t>(input.spokePads.size()) * input.zone.spokes;
}

}  // namespace pour
