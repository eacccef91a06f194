// Stage 1: the zone field. Each sample holds its distance to the zone
// outline (only edges within clampDist are measured; farther samples keep
// clampDist), signed by an even-odd test along its row, and then lowered
// wherever the board outline, kept at the distance `edge`, is nearer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/geometry.hpp"
#include "pour/stages.hpp"

namespace pour {

namespace {

// Rows handed to one task at a time; each task keeps its scratch for them.
constexpr std::uint64_t kRowGrain = 8;

struct Edge {
  Point p;
  Point q;
  std::optional<CellBlock> range;  // cells within clampDist of the edge's box
};

}  // namespace

Field buildZoneField(const Input& input, const PourGrid& grid) {
  const std::vector<Point>& pts = input.zone.pts;
  const std::size_t count = pts.size();
  std::vector<Edge> edges;
  edges.reserve(count);
  for (std::size_t e = 0; e < count; ++e) {
    const Point& p = pts[e];
    const Point& q = pts[(e + 1) % count];
    const Bounds box{std::fmin(p.x, q.x), std::fmin(p.y, q.y), std::fmax(p.x, q.x), std::fmax(p.y, q.y)};
    edges.push_back(Edge{p, q, grid.cellRange(box, grid.clampDist)});
  }

  const Board& board = input.board;
  const double edgeGap = input.edge;
  // Samples at least this far inside every straight side of the board are
  // out of the board term's reach; the term is skipped for them.
  const double m = (board.r + edgeGap) + grid.clampDist;
  const double halfW = board.w / 2;
  const double halfH = board.h / 2;

  Field field = zeroField(grid.n);
  float* cells = field.get();
  const std::uint64_t nx = grid.nx;

  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, grid.ny, kRowGrain),
      [&](const tbb::blocked_range<std::uint64_t>& rows) {
        std::vector<float> rowDist(nx);
        std::vector<double> crossings;
        crossings.reserve(count);
        for (std::uint64_t j = rows.begin(); j != rows.end(); ++j) {
          const double y = grid.sampleY(j);
          std::fill(rowDist.begin(), rowDist.end(), grid.clampDistF);

          for (const Edge& e : edges) {
            if (!e.range || j < e.range->j0 || j > e.range->j1) continue;
            for (std::uint64_t i = e.range->i0; i <= e.range->i1; ++i) {
              const double d = segmentDistance(grid.sampleX(i), y, e.p.x, e.p.y, e.q.x, e.q.y);
              if (static_cast<double>(rowDist[i]) > d) rowDist[i] = static_cast<float>(d);
            }
          }

          // A vertex exactly on the row counts as lying above it (smaller y),
          // so an outline passing through a vertex crosses once, not twice.
          crossings.clear();
          for (const Edge& e : edges) {
            if ((e.p.y > y) != (e.q.y > y)) {
              crossings.push_back(e.p.x + ((e.q.x - e.p.x) * (y - e.p.y)) / (e.q.y - e.p.y));
            }
          }
          std::sort(crossings.begin(), crossings.end());

          const bool yIn = y >= m && y <= board.h - m;
          const double qyBase = (board.r - halfH) + std::fabs(y - halfH);
          float* out = cells + j * nx;
          std::size_t k = 0;
          for (std::uint64_t i = 0; i < nx; ++i) {
            const double x = grid.sampleX(i);
            while (k < crossings.size() && crossings[k] <= x) ++k;
            float v = (k % 2 == 1) ? rowDist[i] : -rowDist[i];
            if (!(yIn && m <= x && x <= board.w - m)) {
              const double qx = (board.r - halfW) + std::fabs(x - halfW);
              const double sd = std::hypot(std::fmax(qx, 0.0), std::fmax(qyBase, 0.0)) +
                                std::fmin(std::fmax(qx, qyBase), 0.0) - board.r;
              const double b = grid.clamp(-sd - edgeGap);
              if (static_cast<double>(v) > b) v = static_cast<float>(b);
            }
            out[i] = v;
          }
        }
      },
      tbb::simple_partitioner());
  return field;
}

}  // namespace pour
