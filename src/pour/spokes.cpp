#include "pour/spokes.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/stages.hpp"

namespace pour {

namespace {

constexpr std::uint64_t kBandRows = 8;
constexpr std::uint64_t kMergeChunk = 65'536;
constexpr double kTwoPi = 6.283185307179586;

// min/max where a NaN operand yields the other one; on a tie the first
// operand wins, so ±0 come out the same on every run.
template <typename T>
T minNum(T a, T b) {
  return (b < a || a != a) ? b : a;
}
template <typename T>
T maxNum(T a, T b) {
  return (b > a || a != a) ? b : a;
}

// Raises rows j0..j1 of one box under one bar.
void stampRows(float* field, const SpokeBox& box, const SpokeBar& bar, const PourGrid& grid, std::uint64_t j0,
               std::uint64_t j1) {
  // Hoisted so the per-cell work is a handful of multiply-adds; each is the
  // same rounded product the plain formula would compute.
  const double along = (bar.length + bar.halfWidth) * 0.5;
  const double mid = (bar.length - bar.halfWidth) * 0.5;
  for (std::uint64_t j = j0; j <= j1; ++j) {
    const double dy = grid.sampleY(j) - bar.y;
    const double dySin = dy * bar.sin;
    const double dyCos = dy * bar.cos;
    float* row = field + j * grid.nx;
    for (std::uint64_t i = box.i0; i <= box.i1; ++i) {
      const double dx = grid.sampleX(i) - bar.x;
      const double u = dx * bar.cos + dySin;
      const double v = dyCos - dx * bar.sin;
      const double value = grid.clamp(minNum(along - std::fabs(u - mid), bar.halfWidth - std::fabs(v)));
      if (value > static_cast<double>(row[i])) row[i] = static_cast<float>(value);
    }
  }
}

}  // namespace

SpokeBars buildSpokeBars(const Input& input, const PourGrid& grid) {
  SpokeBars out;
  const std::uint32_t spokes = input.zone.spokes;
  if (spokes == 0) return out;
  const double halfWidth = 0.5 * input.zone.spokeW;
  const double cd = grid.clampDist;
  const double lastCol = static_cast<double>(grid.nx - 1);
  const double lastRow = static_cast<double>(grid.ny - 1);
  const double count = static_cast<double>(spokes);
  for (const SpokePad& pad : input.spokePads) {
    const double longSide = maxNum(pad.w, pad.h) * 0.75;
    const double length = (longSide + input.clearance) + input.zone.spokeW;
    for (std::uint32_t q = 0; q < spokes; ++q) {
      const double theta = (static_cast<double>(q) * kTwoPi) / count;
      const double c = std::cos(theta);
      const double s = std::sin(theta);
      const double ex = pad.x + length * c;
      const double ey = pad.y + length * s;
      const double i0 = maxNum(0.0, std::floor((minNum(pad.x, ex) - halfWidth - cd - grid.ox) / grid.step));
      const double i1 = minNum(lastCol, std::ceil((maxNum(pad.x, ex) + halfWidth + cd - grid.ox) / grid.step));
      const double j0 = maxNum(0.0, std::floor((minNum(pad.y, ey) - halfWidth - cd - grid.oy) / grid.step));
      const double j1 = minNum(lastRow, std::ceil((maxNum(pad.y, ey) + halfWidth + cd - grid.oy) / grid.step));
      if (j0 > j1 || i0 > i1) continue;
      out.boxes.push_back({saturateU64(i0), saturateU64(i1), saturateU64(j0), saturateU64(j1)});
      out.bars.push_back({pad.x, pad.y, c, s, length, halfWidth});
    }
  }
  return out;
}

void spokeStampPass(float* spokeField, const std::vector<SpokeBox>& boxes, const std::vector<SpokeBar>& bars,
                    const PourGrid& grid) {
  if (boxes.empty()) return;
  const std::uint64_t bands = (grid.ny + kBandRows - 1) / kBandRows;

  // Boxes per band, in list order (compressed rows): a band visits only the
  // boxes that reach into it instead of the whole list. The table is no
  // larger than the rows the boxes cover, which the stamp walks anyway.
  std::vector<std::uint64_t> first(bands + 1, 0);
  for (const SpokeBox& b : boxes) {
    for (std::uint64_t band = b.j0 / kBandRows; band <= b.j1 / kBandRows; ++band) ++first[band + 1];
  }
  for (std::uint64_t band = 0; band < bands; ++band) first[band + 1] += first[band];
  std::vector<std::size_t> members(first[bands]);
  {
    std::vector<std::uint64_t> next(first.begin(), first.end() - 1);
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      for (std::uint64_t band = boxes[k].j0 / kBandRows; band <= boxes[k].j1 / kBandRows; ++band) {
        members[next[band]++] = k;
      }
    }
  }

  // Each task owns whole bands, so no row is written by two tasks.
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, bands, 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t band = r.begin(); band != r.end(); ++band) {
          const std::uint64_t top = band * kBandRows;
          const std::uint64_t bottom = std::min(grid.ny - 1, top + kBandRows - 1);
          for (std::uint64_t m = first[band]; m != first[band + 1]; ++m) {
            const std::size_t k = members[m];
            const SpokeBox& box = boxes[k];
            stampRows(spokeField, box, bars[k], grid, std::max(box.j0, top), std::min(box.j1, bottom));
          }
        }
      },
      tbb::simple_partitioner());
}

void spokeMergePass(float* fillField, const float* spokeField, const float* zoneField, const float* obstacleField,
                    std::uint64_t n) {
  const std::uint64_t chunks = (n + kMergeChunk - 1) / kMergeChunk;
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, chunks, 1),
      [=](const tbb::blocked_range<std::uint64_t>& r) {
        const std::uint64_t begin = r.begin() * kMergeChunk;
        const std::uint64_t end = std::min(n, r.end() * kMergeChunk);
        for (std::uint64_t k = begin; k != end; ++k) {
          const float m = minNum(minNum(spokeField[k], zoneField[k]), obstacleField[k]);
          if (fillField[k] < m) fillField[k] = m;
        }
      },
      tbb::simple_partitioner());
}

std::uint32_t spokeCount(const Input& input) {
  if (!input.zone.thermal || input.spokePads.empty()) return 0;
  // Validation keeps pads × 8 far below 2^32.
  return static_cast<std::uint32_t>(input.spokePads.size()) * input.zone.spokes;
}

std::uint32_t drawSpokes(const Input& input, const PourGrid& grid, float* fillField, const float* zoneField,
                         const float* obstacleField) {
  if (!input.zone.thermal || input.spokePads.empty()) return 0;
  {
    Field spokeField = fillConstant(grid.n, -grid.clampDistF);
    const SpokeBars bars = buildSpokeBars(input, grid);
    spokeStampPass(spokeField.get(), bars.boxes, bars.bars, grid);
    spokeMergePass(fillField, spokeField.get(), zoneField, obstacleField, grid.n);
  }
  return spokeCount(input);
}

}  // namespace pour
