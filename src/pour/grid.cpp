#include "pour/grid.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace pour {

namespace {

std::atomic<std::uint64_t> g_liveCells{0};

// Constant fills hand out work in pieces of this many cells.
constexpr std::uint64_t kFillChunk = 65'536;

}  // namespace

void FieldDeleter::operator()(float* p) const noexcept {
  std::free(p);
  g_liveCells.fetch_sub(cells, std::memory_order_relaxed);
}

std::uint64_t detail::liveFieldCells() { return g_liveCells.load(std::memory_order_relaxed); }

std::uint64_t saturateU64(double v) {
  if (!(v > 0)) return 0;
  // 2^64 is exactly representable; every double below it converts exactly.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::optional<CellBlock> PourGrid::cellRange(const Bounds& box, double margin) const {
  // fmax/fmin drop a NaN operand, so a NaN corner widens to the grid's edge
  // instead of reaching the conversion.
  const double i0 = std::fmax(0.0, std::floor((box.x0 - margin - ox) / step));
  const double i1 = std::fmin(static_cast<double>(nx - 1), std::ceil((box.x1 + margin - ox) / step));
  const double j0 = std::fmax(0.0, std::floor((box.y0 - margin - oy) / step));
  const double j1 = std::fmin(static_cast<double>(ny - 1), std::ceil((box.y1 + margin - oy) / step));
  if (i0 > i1 || j0 > j1) return std::nullopt;
  return CellBlock{saturateU64(i0), saturateU64(i1), saturateU64(j0), saturateU64(j1)};
}

Bounds zoneBox(const Input& input) {
  double minX = std::numeric_limits<double>::infinity();
  double minY = minX;
  double maxX = -minX;
  double maxY = -minX;
  for (const Point& p : input.zone.pts) {
    minX = std::fmin(minX, p.x);
    minY = std::fmin(minY, p.y);
    maxX = std::fmax(maxX, p.x);
    maxY = std::fmax(maxY, p.y);
  }
  return Bounds{std::fmax(minX, 0.0), std::fmax(minY, 0.0), std::fmin(maxX, input.board.w),
                std::fmin(maxY, input.board.h)};
}

PourGrid makeGrid(const Bounds& zone, double step) {
  PourGrid g;
  g.step = step;
  g.ox = zone.x0 - (step + step);
  g.oy = zone.y0 - (step + step);
  g.nx = saturateU64(std::ceil((zone.x1 - zone.x0) / step)) + 5;
  g.ny = saturateU64(std::ceil((zone.y1 - zone.y0) / step)) + 5;
  g.n = g.nx * g.ny;
  g.clampDist = 4 * step;
  g.clampDistF = static_cast<float>(g.clampDist);
  return g;
}

Field zeroField(std::uint64_t n) {
  // calloc: the pages of a large field come zeroed from the kernel, so a
  // field that its stage overwrites anyway costs no extra pass.
  void* p = std::calloc(std::max<std::uint64_t>(n, 1), sizeof(float));
  if (p == nullptr) {
    std::fprintf(stderr, "pour: 칸 %llu개의 메모리를 얻지 못했다\n", static_cast<unsigned long long>(n));
    std::abort();
  }
  g_liveCells.fetch_add(n, std::memory_order_relaxed);
  return Field(static_cast<float*>(p), FieldDeleter{n});
}

Field newField(std::uint64_t n) { return zeroField(n); }

void CellBytesDeleter::operator()(std::uint8_t* p) const noexcept { std::free(p); }

CellBytes newCellBytes(std::uint64_t n) {
  void* p = std::malloc(std::max<std::uint64_t>(n, 1));
  if (p == nullptr) {
    std::fprintf(stderr, "pour: %llu바이트의 메모리를 얻지 못했다\n", static_cast<unsigned long long>(n));
    std::abort();
  }
  return CellBytes(static_cast<std::uint8_t*>(p), CellBytesDeleter{n});
}

Field fillConstant(std::uint64_t n, float v) {
  Field f = zeroField(n);
  if (v != 0) {
    float* cells = f.get();
    const std::uint64_t chunks = (n + kFillChunk - 1) / kFillChunk;
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1),
                      [cells, n, v](const tbb::blocked_range<std::uint64_t>& r) {
                        for (std::uint64_t c = r.begin(); c != r.end(); ++c) {
                          const std::uint64_t end = std::min(n, (c + 1) * kFillChunk);
                          std::fill(cells + c * kFillChunk, cells + end, v);
                        }
                      });
  }
  return f;
}

}  // namespace pour
