// Stage 1: the zone field. Each sample holds its distance to the zone
// outline (only edges within clampDist are measured; farther samples keep
// clampDist), signed by an even-odd test along its row, and then lowered
// wherever the board outline, kept at the distance `edge`, is nearer.
//
// A row is built in spans: between two consecutive outline crossings every
// sample is inside or every one is outside, and away from the outline and
// the board's edge it holds ±clampDist. So the row is laid down as those
// constant spans, and only the columns near a zone edge get the measured
// distance, and only those near the board's outline the board term. On a
// large zone that is a few percent of the cells; the rest of the work is
// writing the field once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/column_spans.hpp"
#include "pour/geometry.hpp"
#include "pour/row_writer.hpp"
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

// Columns lo..hi (inclusive) of one row.
struct Columns {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

struct EdgeColumns {
  Columns cols;
  const Edge* edge = nullptr;
};

// Walks a row left to right telling inside from outside: starts[k] is the
// first column at or beyond crossing k, and a column is inside when an odd
// number of them lie at or before it.
class Parity {
 public:
  Parity(const std::vector<std::uint64_t>& starts, std::uint64_t nx) : starts_(starts), nx_(nx) {}
  // Calls run(a, b, inside) for consecutive pieces of [from, to), each all
  // inside or all outside. Calls must come in increasing column order.
  template <typename Run>
  void pieces(std::uint64_t from, std::uint64_t to, const Run& run) {
    while (from < to) {
      while (k_ < starts_.size() && starts_[k_] <= from) ++k_;
      const std::uint64_t end = std::min(to, k_ < starts_.size() ? starts_[k_] : nx_);
      run(from, end, k_ % 2 == 1);
      from = end;
    }
  }

 private:
  const std::vector<std::uint64_t>& starts_;
  std::uint64_t nx_;
  std::size_t k_ = 0;
};

// The first column whose sample x is at or beyond v (strict: beyond v), or
// nx when there is none. The estimate from the division is corrected against
// the very sample positions the row uses, so the answer is exact.
std::uint64_t firstColumn(const PourGrid& g, double v, bool strict) {
  const auto before = [&](std::uint64_t i) { return strict ? g.sampleX(i) <= v : g.sampleX(i) < v; };
  const double guess = std::ceil((v - g.ox) / g.step);
  const double top = static_cast<double>(g.nx);
  std::uint64_t i = saturateU64(std::fmin(std::fmax(guess, 0.0), top));
  while (i > 0 && !before(i - 1)) --i;
  while (i < g.nx && before(i)) ++i;
  return i;
}

// The columns of row y within which edge e can come within clampDist of a
// sample, a little generously, clipped to the edge's range. Samples of the
// range outside them are at least clampDist (as f32) from the edge, so
// measuring them would change nothing. A long slanted edge has a range as
// large as its bounding box; this keeps it to a band along the edge.
std::optional<Columns> edgeColumns(const PourGrid& g, const Edge& e, double y) {
  // One step beyond clampDist covers its f32 rounding and every rounding of
  // the few operations below many times over.
  const double reach = g.clampDist + g.step;
  double t0 = 0;
  double t1 = 1;
  const double dy = e.q.y - e.p.y;
  if (dy == 0) {
    if (!(std::fabs(y - e.p.y) <= reach)) return std::nullopt;
  } else {
    const double ta = (y - reach - e.p.y) / dy;
    const double tb = (y + reach - e.p.y) / dy;
    t0 = std::fmax(t0, std::fmin(ta, tb));
    t1 = std::fmin(t1, std::fmax(ta, tb));
    if (!(t0 <= t1)) return std::nullopt;
  }
  const double dx = e.q.x - e.p.x;
  const double xa = e.p.x + t0 * dx;
  const double xb = e.p.x + t1 * dx;
  const CellBlock& r = *e.range;
  const double lo = std::fmax(static_cast<double>(r.i0), std::floor((std::fmin(xa, xb) - reach - g.ox) / g.step));
  const double hi = std::fmin(static_cast<double>(r.i1), std::ceil((std::fmax(xa, xb) + reach - g.ox) / g.step));
  if (!(lo <= hi)) return std::nullopt;
  return Columns{saturateU64(lo), saturateU64(hi)};
}

// Columns begin..end − 1, possibly none.
struct ColumnRun {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The columns of the row whose qy (the board term's y part) is given that lie so far inside the board outline that the term leaves them
// as they are. There −sd − edge exceeds clampDist, so the term clamps to
// exactly clampDist, and no cell value (never above clampDist as f32) moves:
// one above clampDist as f64 is the f32 clampDist itself. The samples kept
// are at least edge + clampDist + step inside the outline, and then one more
// step inside along the row, a margin far beyond the rounding of the few
// operations here. For a board with round corners this spares most of the
// band along each side that the straight-sides rule still visits.
ColumnRun boardTermFree(const PourGrid& g, const Board& board, double edgeGap, double qy) {
  const ColumnRun none{0, 0};
  // Inside the outline by at least `depth` ⇔ qx ≤ reach and qy ≤ reach, and
  // where both are positive, hypot(qx, qy) ≤ reach.
  const double depth = (edgeGap + g.clampDist) + g.step;
  const double reach = board.r - depth;
  if (!(qy <= reach)) return none;
  const double qxMax = qy <= 0 ? reach : std::sqrt(reach * reach - qy * qy);
  // qx = (r − w/2) + |x − w/2| ≤ qxMax, one step tighter.
  const double half = (qxMax - board.r) + board.w / 2 - g.step;
  if (!(half >= 0)) return none;
  const std::uint64_t lo = firstColumn(g, board.w / 2 - half, false);
  const std::uint64_t hi = firstColumn(g, board.w / 2 + half, true);
  return lo < hi ? ColumnRun{lo, hi} : none;
}

// hypot(a, b) for a, b ≥ 0 (or ±0). hypot(x, ±0) is |x| exactly, so the
// library call is needed only where both are positive: near the board's
// rounded corners and beyond them.
double hypotNonNegative(double a, double b) {
  if (a == 0) return std::fabs(b);
  if (b == 0) return std::fabs(a);
  return std::hypot(a, b);
}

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
  // Columns before xLow lie left of m, columns from xHigh on lie right of
  // board.w − m; only they get the term on rows between the two bands.
  const std::uint64_t xLow = firstColumn(grid, m, false);
  const std::uint64_t xHigh = std::max(xLow, firstColumn(grid, board.w - m, true));

  Field field = newField(grid.n);
  float* cells = field.get();
  const std::uint64_t nx = grid.nx;
  const float in = grid.clampDistF;
  const float out = -grid.clampDistF;
  const bool stream = grid.n >= kStreamCells;
  // A sample whose squared offset from an edge reaches this is at least
  // clampDist (as f32) from it even after the rounding of the square and of
  // hypot, so it cannot lower rowDist and its hypot is skipped.
  const double farReach = static_cast<double>(grid.clampDistF) * (1 + 1e-9);
  const double farSquared = farReach * farReach;

  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, grid.ny, kRowGrain),
      [&](const tbb::blocked_range<std::uint64_t>& rows) {
        RowWriter writer(stream);
        // Scratch rows; only the columns of `special` are used.
        const std::unique_ptr<float[]> rowDist(new float[nx]);
        const std::unique_ptr<float[]> built(new float[nx]);
        std::vector<double> crossings;
        crossings.reserve(count);
        std::vector<std::uint64_t> starts;
        starts.reserve(count);
        std::vector<EdgeColumns> near;
        near.reserve(count);
        std::vector<Columns> measured;  // columns near an edge
        measured.reserve(count);
        std::vector<Columns> boardRuns;  // columns that get the board term
        std::vector<Columns> special;    // columns that are not plain ±clampDist
        special.reserve(count + 4);

        for (std::uint64_t j = rows.begin(); j != rows.end(); ++j) {
          const double y = grid.sampleY(j);
          float* row = cells + j * nx;

          // A vertex exactly on the row counts as lying above it (smaller y),
          // so an outline passing through a vertex crosses once, not twice.
          crossings.clear();
          for (const Edge& e : edges) {
            if ((e.p.y > y) != (e.q.y > y)) {
              crossings.push_back(e.p.x + ((e.q.x - e.p.x) * (y - e.p.y)) / (e.q.y - e.p.y));
            }
          }
          std::sort(crossings.begin(), crossings.end());
          starts.clear();
          for (const double c : crossings) starts.push_back(firstColumn(grid, c, false));

          near.clear();
          measured.clear();
          for (const Edge& e : edges) {
            if (!e.range || j < e.range->j0 || j > e.range->j1) continue;
            if (const std::optional<Columns> c = edgeColumns(grid, e, y)) {
              near.push_back({*c, &e});
              measured.push_back(*c);
            }
          }
          joinColumnSpans(measured);

          // Board term: whole rows near the top and bottom sides, the
          // columns near the left and right sides elsewhere, less the
          // columns far enough inside the board that it leaves them alone.
          const bool yIn = y >= m && y <= board.h - m;
          const double qy = (board.r - halfH) + std::fabs(y - halfH);
          const ColumnRun kept = boardTermFree(grid, board, edgeGap, qy);
          boardRuns.clear();
          const auto needsTerm = [&](std::uint64_t a, std::uint64_t b) {  // columns a..b − 1
            if (a < std::min(b, kept.begin)) boardRuns.push_back({a, std::min(b, kept.begin) - 1});
            if (std::max(a, kept.end) < b) boardRuns.push_back({std::max(a, kept.end), b - 1});
          };
          if (yIn) {
            needsTerm(0, xLow);
            needsTerm(xHigh, nx);
          } else {
            needsTerm(0, nx);
          }
          special = measured;
          special.insert(special.end(), boardRuns.begin(), boardRuns.end());
          joinColumnSpans(special);

          // The special columns are built in scratch: ±clampDist, then the
          // measured distance with the sign kept, then the board term.
          {
            Parity parity(starts, nx);
            for (const Columns& s : special) {
              parity.pieces(s.lo, s.hi + 1, [&](std::uint64_t a, std::uint64_t b, bool inside) {
                std::fill(built.get() + a, built.get() + b, inside ? in : out);
              });
            }
          }
          // rowDist is lowered edge by edge; the f32 minimum it keeps does
          // not depend on the edge order.
          for (const Columns& s : measured) std::fill(rowDist.get() + s.lo, rowDist.get() + s.hi + 1, in);
          for (const EdgeColumns& n : near) {
            const Edge& e = *n.edge;
            for (std::uint64_t i = n.cols.lo; i <= n.cols.hi; ++i) {
              const Offset o = segmentOffset(grid.sampleX(i), y, e.p.x, e.p.y, e.q.x, e.q.y);
              if (o.dx * o.dx + o.dy * o.dy >= farSquared) continue;
              const double d = std::hypot(o.dx, o.dy);
              if (static_cast<double>(rowDist[i]) > d) rowDist[i] = static_cast<float>(d);
            }
          }
          for (const Columns& s : measured) {
            for (std::uint64_t i = s.lo; i <= s.hi; ++i) {
              built[i] = std::signbit(built[i]) ? -rowDist[i] : rowDist[i];
            }
          }
          const double qyPos = std::fmax(qy, 0.0);
          for (const Columns& r : boardRuns) {
            for (std::uint64_t i = r.lo; i <= r.hi; ++i) {
              const double x = grid.sampleX(i);
              const double qx = (board.r - halfW) + std::fabs(x - halfW);
              const double sd = hypotNonNegative(std::fmax(qx, 0.0), qyPos) + std::fmin(std::fmax(qx, qy), 0.0) -
                                board.r;
              const double b = grid.clamp(-sd - edgeGap);
              if (static_cast<double>(built[i]) > b) built[i] = static_cast<float>(b);
            }
          }

          // The row in one left-to-right sweep: constant pieces between the
          // special columns, the built cells on them.
          Parity parity(starts, nx);
          std::uint64_t at = 0;
          const auto plain = [&](std::uint64_t a, std::uint64_t b, bool inside) {
            writer.fill(row + a, b - a, inside ? in : out);
          };
          for (const Columns& s : special) {
            parity.pieces(at, s.lo, plain);
            writer.copy(row + s.lo, built.get() + s.lo, s.hi - s.lo + 1);
            at = s.hi + 1;
          }
          parity.pieces(at, nx, plain);
        }
      },
      tbb::simple_partitioner());
  return field;
}

}  // namespace pour
