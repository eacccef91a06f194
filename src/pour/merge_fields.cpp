#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "pour/stages.hpp"

namespace pour {

namespace {

constexpr std::uint64_t kChunk = 65'536;

// The smaller of two reals; a NaN operand yields the other one.
float minOf(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

}  // namespace

Field mergeFields(const PourGrid& grid, const float* zoneField, const float* obstacleField,
                  const float* reliefField) {
  Field fill = zeroField(grid.n);
  float* out = fill.get();
  const std::uint64_t n = grid.n;
  const float noRelief = grid.clampDistF;
  const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks), [=](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c != r.end(); ++c) {
      const std::uint64_t end = std::min(n, (c + 1) * kChunk);
      for (std::uint64_t k = c * kChunk; k < end; ++k) {
        const float relief = reliefField != nullptr ? reliefField[k] : noRelief;
        out[k] = minOf(minOf(zoneField[k], obstacleField[k]), relief);
      }
    }
  });
  return fill;
}

}  // namespace pour
