#include "pour/grid.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "pour/field_pool.hpp"

namespace pour {

namespace {

std::atomic<std::uint64_t> g_liveCells{0};

// Constant fills hand out work in pieces of this many cells.
constexpr std::uint64_t kFillChunk = 65'536;

}  // namespace

void FieldDeleter::operator()(float* p) const noexcept {
  detail::releaseBlock(p, capacity);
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

namespace {

// Sets every cell to v, in pieces spread over the caller's task arena.
void fillCells(float* cells, std::uint64_t n, float v) {
  if (n <= kFillChunk) {
    std::fill(cells, cells + n, v);
    return;
  }
  const std::uint64_t chunks = (n + kFillChunk - 1) / kFillChunk;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1),
                    [cells, n, v](const tbb::blocked_range<std::uint64_t>& r) {
                      for (std::uint64_t c = r.begin(); c != r.end(); ++c) {
                        const std::uint64_t end = std::min(n, (c + 1) * kFillChunk);
                        std::fill(cells + c * kFillChunk, cells + end, v);
                      }
                    });
}

// n cells; `zero` says whether they are known to be 0.
struct NewCells {
  Field field;
  bool zero;
};

NewCells acquireCells(std::uint64_t n, bool wantZero) {
  // n ≤ kMaxCells in a fill; the check keeps the byte count from wrapping for
  // any other caller.
  const detail::PoolBlock block = n <= std::numeric_limits<std::uint64_t>::max() / sizeof(float)
                                      ? detail::acquireBlock(n * sizeof(float), wantZero)
                                      : detail::PoolBlock{};
  if (block.p == nullptr) {
    std::fprintf(stderr, "pour: 칸 %llu개의 메모리를 얻지 못했다\n", static_cast<unsigned long long>(n));
    std::abort();
  }
  g_liveCells.fetch_add(n, std::memory_order_relaxed);
  return NewCells{Field(static_cast<float*>(block.p), FieldDeleter{n, block.capacity}), block.zero};
}

}  // namespace

Field zeroField(std::uint64_t n) {
  // Fresh memory is zero already: from calloc for a small field, from the
  // kernel for a newly mapped block. Only a reused block needs a pass.
  NewCells c = acquireCells(n, true);
  if (!c.zero) fillCells(c.field.get(), n, 0.0f);
  return std::move(c.field);
}

Field newField(std::uint64_t n) { return acquireCells(n, false).field; }

void CellBytesDeleter::operator()(std::uint8_t* p) const noexcept { detail::releaseBlock(p, capacity); }

CellBytes newCellBytes(std::uint64_t n) {
  const detail::PoolBlock block = detail::acquireBlock(n, false);
  if (block.p == nullptr) {
    std::fprintf(stderr, "pour: %llu바이트의 메모리를 얻지 못했다\n", static_cast<unsigned long long>(n));
    std::abort();
  }
  return CellBytes(static_cast<std::uint8_t*>(block.p), CellBytesDeleter{block.capacity});
}

Field fillConstant(std::uint64_t n, float v) {
  // A fresh block is all 0 already; any other value means a pass anyway,
  // so the memory need not be zeroed first.
  NewCells c = acquireCells(n, v == 0);
  if (v != 0 || !c.zero) fillCells(c.field.get(), n, v);
  return std::move(c.field);
}

}  // namespace pour
