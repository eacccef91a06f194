// Stage 3a: the fill field as the cell-wise minimum of the zone, obstacle and
// relief fields. The fill runs the row kernel inside stage 2's bands; the
// stand-alone merge runs it over chunks of whole fields.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "pour/stages.hpp"
#include "pour/thin_necks.hpp"

namespace pour {

namespace {

constexpr std::uint64_t kChunk = 65'536;

// Cells per block of the row kernel: fixed-size blocks through local copies
// vectorise without alias checks or a remainder loop.
constexpr std::uint64_t kBlock = 16;

// The smaller of two reals; a NaN operand yields the other one, and on a tie
// (+0 against -0) the first operand wins.
inline float minOf(float a, float b) { return ((b < a) | (a != a)) ? b : a; }

template <bool kWriteZone, bool kHasRelief>
void mergeCells(const float* zone, const float* obstacle, const float* relief, float noRelief, float* zoneOut,
                float* fill, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    float z[kBlock], o[kBlock], r[kBlock], f[kBlock];
    std::memcpy(z, zone + i, sizeof z);
    std::memcpy(o, obstacle + i, sizeof o);
    if constexpr (kHasRelief) std::memcpy(r, relief + i, sizeof r);
    // Two loops: the vectoriser takes each minimum on its own, not both in
    // one body.
    for (std::uint64_t c = 0; c < kBlock; ++c) z[c] = minOf(z[c], o[c]);
    for (std::uint64_t c = 0; c < kBlock; ++c) f[c] = minOf(z[c], kHasRelief ? r[c] : noRelief);
    if constexpr (kWriteZone) std::memcpy(zoneOut + i, z, sizeof z);
    std::memcpy(fill + i, f, sizeof f);
  }
  for (; i < n; ++i) {
    const float z = minOf(zone[i], obstacle[i]);
    if constexpr (kWriteZone) zoneOut[i] = z;
    fill[i] = minOf(z, kHasRelief ? relief[i] : noRelief);
  }
}

}  // namespace

void mergeRow(const float* zone, const float* obstacle, const float* relief, float noRelief, float* zoneOut,
              float* fill, std::uint64_t n) {
  if (zoneOut != nullptr) {
    if (relief != nullptr) {
      mergeCells<true, true>(zone, obstacle, relief, noRelief, zoneOut, fill, n);
    } else {
      mergeCells<true, false>(zone, obstacle, relief, noRelief, zoneOut, fill, n);
    }
  } else if (relief != nullptr) {
    mergeCells<false, true>(zone, obstacle, relief, noRelief, zoneOut, fill, n);
  } else {
    mergeCells<false, false>(zone, obstacle, relief, noRelief, zoneOut, fill, n);
  }
}

Field mergeFields(const PourGrid& grid, const float* zoneField, const float* obstacleField,
                  const float* reliefField) {
  Field fill = newField(grid.n);
  float* out = fill.get();
  const std::uint64_t n = grid.n;
  const float noRelief = grid.clampDistF;
  const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks), [=](const tbb::blocked_range<std::uint64_t>& r) {
    const std::uint64_t begin = r.begin() * kChunk;
    const std::uint64_t end = std::min(n, r.end() * kChunk);
    mergeRow(zoneField + begin, obstacleField + begin, reliefField != nullptr ? reliefField + begin : nullptr,
             noRelief, nullptr, out + begin, end - begin);
  });
  return fill;
}

}  // namespace pour
