#include "pour/thin_necks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace pour {

namespace {

constexpr std::uint64_t kChunk = 65'536;

using Mask = std::unique_ptr<std::uint8_t[]>;

// Runs body(k) for every cell, in chunks of kChunk cells spread over the
// arena. Every cell is handled by exactly one task.
template <typename Body>
void forEachCell(std::uint64_t n, const Body& body) {
  const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c != r.end(); ++c) {
      const std::uint64_t end = std::min(n, (c + 1) * kChunk);
      for (std::uint64_t k = c * kChunk; k < end; ++k) body(k);
    }
  });
}

Mask newMask(std::uint64_t n) { return Mask(new std::uint8_t[std::max<std::uint64_t>(n, 1)]); }

// Whether any byte of the mask is 1. Tasks stop early once one has found it.
bool anySet(const std::uint8_t* mask, std::uint64_t n) {
  std::atomic<bool> found{false};
  const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c != r.end(); ++c) {
      if (found.load(std::memory_order_relaxed)) return;
      const std::uint64_t begin = c * kChunk;
      const std::uint64_t end = std::min(n, begin + kChunk);
      if (std::memchr(mask + begin, 1, end - begin) != nullptr) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return found.load(std::memory_order_relaxed);
}

// body(k, squared distance of k as f64), with the form looked up once.
template <typename Body>
void forEachDistance(std::uint64_t n, const CellDistances& d, const Body& body) {
  if (d.form() == CellDistances::Form::Exact) {
    const float* v = d.exactValues();
    forEachCell(n, [&](std::uint64_t k) { body(k, static_cast<double>(v[k])); });
  } else {
    const std::uint16_t* v = d.boundedValues();
    forEachCell(n, [&](std::uint64_t k) { body(k, static_cast<double>(v[k])); });
  }
}

}  // namespace

ThinNeckParams thinNeckParams(double minWidth, double step) {
  ThinNeckParams p;
  p.rc = (minWidth * 0.5) / step;
  p.runs = minWidth > 0 && p.rc >= 1;
  p.w = saturateU64(std::ceil(p.rc + 1));
  p.need = (p.rc + 0.5) * (p.rc + 0.5);
  p.reach = (p.rc + 1) * (p.rc + 1);
  p.cut = static_cast<float>(-0.5 * step);
  return p;
}

void detail::removeThinNecksWith(const PourGrid& grid, float* fillField, const float* obstacleField,
                                 const float* reliefField, const ThinNeckParams& params,
                                 const ThinMarkFn& reached, DistanceFn distances) {
  const std::uint64_t n = grid.n;

  // Only obstacles make a neck: the zone outline and the board edge do not.
  Mask blocked = newMask(n);
  {
    std::uint8_t* out = blocked.get();
    if (reliefField != nullptr) {
      forEachCell(n, [&](std::uint64_t k) { out[k] = obstacleField[k] <= 0 || reliefField[k] <= 0 ? 1 : 0; });
    } else {
      forEachCell(n, [&](std::uint64_t k) { out[k] = obstacleField[k] <= 0 ? 1 : 0; });
    }
  }
  reached(ThinMark::Blocked);
  if (!anySet(blocked.get(), n)) return;

  CellDistances d1 = distances(blocked.get(), grid.nx, grid.ny, params.w);
  blocked.reset();
  reached(ThinMark::FirstDistances);

  // Erode: fill cells further than rc + 0.5 from every blocker.
  Mask eroded = newMask(n);
  {
    std::uint8_t* out = eroded.get();
    const double need = params.need;
    forEachDistance(n, d1, [&](std::uint64_t k, double d) { out[k] = fillField[k] > 0 && d > need ? 1 : 0; });
  }
  d1 = CellDistances{};
  reached(ThinMark::Eroded);

  // Grow back by rc + 1 and cut the fill cells the grown set misses.
  const CellDistances d2 = distances(eroded.get(), grid.nx, grid.ny, params.w);
  eroded.reset();
  const double reach = params.reach;
  const float cut = params.cut;
  forEachDistance(n, d2, [&](std::uint64_t k, double d) {
    if (fillField[k] > 0 && d > reach) fillField[k] = cut;
  });
}

void removeThinNecks(const Input& input, const PourGrid& grid, float* fillField, const float* obstacleField,
                     const float* reliefField, const ThinMarkFn& reached) {
  const ThinNeckParams params = thinNeckParams(input.zone.minWidth, input.step);
  if (!params.runs) return;
  detail::removeThinNecksWith(grid, fillField, obstacleField, reliefField, params, reached, cellDistances);
}

}  // namespace pour
