#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pour/stages.hpp"

namespace pour {

namespace {

// Rows of squares scanned by one task.
constexpr std::uint64_t kRowGrain = 16;

// Pieces one task searches for loops; loops that cross a chunk's border are
// joined afterwards from their parts.
constexpr std::uint32_t kChunkPieces = 1u << 15;

// Loops one task copies points for.
constexpr std::size_t kLoopGrain = 64;

// A walk longer than this is given up (and its edges stay used).
constexpr std::uint64_t kMaxLoopPoints = 50'000'000;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Sides of a square; a piece enters through one and leaves through another.
enum Side : std::uint8_t { kTop = 0, kRight = 1, kBottom = 2, kLeft = 3 };

// The pieces of one square code, from → to, in the order they are emitted.
// Walking a piece, the inside corners lie on its right-hand side (x right,
// y down); the saddles 5 and 10 keep their two inside corners apart.
struct CodePieces {
  std::uint8_t count;
  Side from[2];
  Side to[2];
};
constexpr CodePieces kCodes[16] = {
    {0, {kTop, kTop}, {kTop, kTop}},          // 0
    {1, {kTop, kTop}, {kLeft, kTop}},         // 1
    {1, {kRight, kTop}, {kTop, kTop}},        // 2
    {1, {kRight, kTop}, {kLeft, kTop}},       // 3
    {1, {kBottom, kTop}, {kRight, kTop}},     // 4
    {2, {kTop, kBottom}, {kLeft, kRight}},    // 5
    {1, {kBottom, kTop}, {kTop, kTop}},       // 6
    {1, {kBottom, kTop}, {kLeft, kTop}},      // 7
    {1, {kLeft, kTop}, {kBottom, kTop}},      // 8
    {1, {kTop, kTop}, {kBottom, kTop}},       // 9
    {2, {kRight, kLeft}, {kTop, kBottom}},    // 10
    {1, {kRight, kTop}, {kBottom, kTop}},     // 11
    {1, {kLeft, kTop}, {kRight, kTop}},       // 12
    {1, {kTop, kTop}, {kRight, kTop}},        // 13
    {1, {kLeft, kTop}, {kTop, kTop}},         // 14
    {0, {kTop, kTop}, {kTop, kTop}},          // 15
};

// Edge id of side s of square (i, j).
std::uint64_t sideEdge(std::uint64_t nx, std::uint64_t i, std::uint64_t j, Side s) {
  switch (s) {
    case kTop: return 2 * (j * nx + i);
    case kRight: return 2 * (j * nx + i + 1) + 1;
    case kBottom: return 2 * ((j + 1) * nx + i);
    default: return 2 * (j * nx + i) + 1;
  }
}

// Bit c of word c / 64 set when cell c of the row is inside (> 0; NaN, 0
// and -0 are outside). Bits past the row's end are clear.
void insideBits(const float* row, std::uint64_t nx, std::uint64_t* bits) {
  const std::uint64_t words = (nx + 63) / 64;
  for (std::uint64_t w = 0; w < words; ++w) {
    const float* p = row + 64 * w;
    const std::uint64_t count = std::min<std::uint64_t>(64, nx - 64 * w);
    std::uint64_t m = 0;
    std::uint64_t c = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps();
    for (; c + 4 <= count; c += 4) {
      const int four = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(p + c), zero));
      m |= static_cast<std::uint64_t>(four) << c;
    }
#endif
    for (; c < count; ++c) m |= static_cast<std::uint64_t>(p[c] > 0 ? 1 : 0) << c;
    bits[w] = m;
  }
}

// Calls f(i, code) for every square between two rows that holds a piece,
// left to right, given the rows' inside bits; squares whose four corners
// agree are passed over a word at a time.
template <class F>
void forEachCrossedSquare(const std::uint64_t* top, const std::uint64_t* bottom, std::uint64_t nx, F&& f) {
  const std::uint64_t squares = nx - 1;
  const std::uint64_t words = (squares + 63) / 64;
  for (std::uint64_t w = 0; w < words; ++w) {
    const std::uint64_t t = top[w];
    const std::uint64_t b = bottom[w];
    // Bit i of tr/br: the right-hand corner of square 64w + i.
    const std::uint64_t more = 64 * (w + 1) < nx ? 1 : 0;
    const std::uint64_t tr = (t >> 1) | (more != 0 ? top[w + 1] << 63 : 0);
    const std::uint64_t br = (b >> 1) | (more != 0 ? bottom[w + 1] << 63 : 0);
    std::uint64_t crossed = (t ^ tr) | (b ^ br) | (t ^ b);
    const std::uint64_t left = squares - 64 * w;
    if (left < 64) crossed &= (std::uint64_t{1} << left) - 1;
    while (crossed != 0) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(crossed));
      crossed &= crossed - 1;
      const unsigned code = static_cast<unsigned>(((t >> bit) & 1) | (((tr >> bit) & 1) << 1) |
                                                  (((br >> bit) & 1) << 2) | (((b >> bit) & 1) << 3));
      f(64 * w + bit, code);
    }
  }
}

// One piece as the scan finds it: its square's column and its sides.
struct Piece {
  std::uint32_t col;
  Side from;
  Side to;
};

// Where the zero level crosses the edge from cell k to cell `other`, by linear
// interpolation between their values. (i, j) is cell k.
Point crossing(const float* fillField, std::uint64_t k, std::uint64_t other, std::uint64_t i, std::uint64_t j,
               bool horizontal, double ox, double oy, double step) {
  const double f0 = static_cast<double>(fillField[k]);
  const double f1 = static_cast<double>(fillField[other]);
  const double t = f0 / (f0 - f1);
  const double di = static_cast<double>(i);
  const double dj = static_cast<double>(j);
  if (horizontal) return Point{(di + t) * step + ox, dj * step + oy};
  return Point{di * step + ox, (dj + t) * step + oy};
}

Point sidePoint(const float* fillField, std::uint64_t nx, std::uint64_t i, std::uint64_t j, Side s, double ox,
                double oy, double step) {
  switch (s) {
    case kTop: return crossing(fillField, j * nx + i, j * nx + i + 1, i, j, true, ox, oy, step);
    case kBottom: return crossing(fillField, (j + 1) * nx + i, (j + 1) * nx + i + 1, i, j + 1, true, ox, oy, step);
    case kLeft: return crossing(fillField, j * nx + i, (j + 1) * nx + i, i, j, false, ox, oy, step);
    default: return crossing(fillField, j * nx + i + 1, (j + 1) * nx + i + 1, i + 1, j, false, ox, oy, step);
  }
}

// The scan of one block of square rows: its pieces in square order, the
// point of each piece's entry edge, and each piece's successor by local
// index. Successors across the block's first and last cell rows are left
// open (kNone) and listed, in column order, to be joined with the
// neighbouring blocks.
struct Block {
  std::vector<Piece> pieces;
  std::vector<Point> pts;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> topCross;     // first row's pieces through its top side
  std::vector<std::uint32_t> bottomCross;  // last row's pieces through their bottom side
  std::vector<std::uint32_t> rowEnd;       // local index past each row's pieces
};

// Square rows j0 .. j1 - 1. A piece leaving through its square's right side
// continues in the next crossed square, which is the neighbour to the right
// (it shares that crossed side); likewise to the left. The pieces through
// the cell row between two square rows appear in column order on both sides,
// one for one, so each piece through its top side is paired with the next
// unpaired piece through the bottom side of the row above.
void scanBlock(const float* fillField, std::uint64_t nx, std::uint64_t j0, std::uint64_t j1, double ox, double oy,
               double step, Block& blk) {
  const std::uint64_t words = (nx + 63) / 64;
  std::vector<std::uint64_t> bits(2 * words);
  std::uint64_t* top = bits.data();
  std::uint64_t* bottom = top + words;
  std::vector<std::uint32_t> squares;  // column << 4 | code, for one row
  std::vector<std::uint32_t> above;    // previous row's pieces through their bottom side
  std::vector<std::uint32_t> below;
  insideBits(fillField + j0 * nx, nx, top);
  for (std::uint64_t j = j0; j < j1; ++j) {
    insideBits(fillField + (j + 1) * nx, nx, bottom);
    squares.clear();
    std::size_t count = 0;
    forEachCrossedSquare(top, bottom, nx, [&](std::uint64_t i, unsigned code) {
      squares.push_back(static_cast<std::uint32_t>(i << 4 | code));
      count += kCodes[code].count;
    });
    const std::size_t base = blk.pieces.size();
    blk.pieces.resize(base + count);
    blk.pts.resize(base + count);
    blk.next.resize(base + count, kNone);
    std::vector<std::uint32_t>& ups = j == j0 ? blk.topCross : above;
    std::size_t cursor = 0;  // next unpaired piece of `above`
    below.clear();
    std::uint32_t toRight = kNone;    // piece of the previous crossed square leaving right
    std::uint32_t fromRight = kNone;  // piece of the previous crossed square entering from the right
    std::uint32_t q = static_cast<std::uint32_t>(base);
    for (const std::uint32_t sq : squares) {
      const CodePieces& c = kCodes[sq & 15];
      std::uint32_t nextToRight = kNone;
      std::uint32_t nextFromRight = kNone;
      for (unsigned p = 0; p < c.count; ++p, ++q) {
        blk.pieces[q] = Piece{sq >> 4, c.from[p], c.to[p]};
        switch (c.from[p]) {
          case kLeft:
            if (toRight != kNone) blk.next[toRight] = q;
            break;
          case kTop:
            if (j == j0) {
              ups.push_back(q);
            } else if (cursor < above.size()) {
              blk.next[above[cursor++]] = q;
            }
            break;
          case kRight: nextFromRight = q; break;
          default: below.push_back(q); break;
        }
        switch (c.to[p]) {
          case kLeft: blk.next[q] = fromRight; break;
          case kTop:
            if (j == j0) {
              ups.push_back(q);
            } else if (cursor < above.size()) {
              blk.next[q] = above[cursor++];
            }
            break;
          case kRight: nextToRight = q; break;
          default: below.push_back(q); break;
        }
      }
      toRight = nextToRight;
      fromRight = nextFromRight;
    }
    // Points in a loop of their own, so the divisions overlap.
    for (std::size_t k = base; k < base + count; ++k) {
      const Piece& pc = blk.pieces[k];
      const Point pt = sidePoint(fillField, nx, pc.col, j, pc.from, ox, oy, step);
      blk.pts[k].x = pt.x;
      blk.pts[k].y = pt.y;
    }
    blk.rowEnd.push_back(static_cast<std::uint32_t>(blk.pieces.size()));
    above.swap(below);
    std::swap(top, bottom);
  }
  blk.bottomCross = std::move(above);
}

// A stretch of one loop lying inside one chunk of pieces: from `head` to
// `tail`, leaving to `exit` (kNone at the end of an open walk).
struct Fragment {
  std::uint32_t head;
  std::uint32_t exit;
  std::uint32_t least;  // smallest piece index on it
  std::uint32_t length;
};

// A closed loop: its smallest piece index and its length in pieces.
struct Cycle {
  std::uint32_t start;
  std::uint64_t length;
};

struct ChunkResult {
  std::vector<Fragment> fragments;
  std::vector<Cycle> cycles;
};

// The loops and loop parts among pieces [lo, hi). Pieces whose predecessor
// lies outside the chunk (or who have none) head a fragment; whatever is left
// afterwards lies on loops wholly inside, found from their smallest index up.
ChunkResult searchChunk(const std::vector<std::uint32_t>& next, std::uint32_t lo, std::uint32_t hi) {
  ChunkResult out;
  const std::uint32_t n = hi - lo;
  std::vector<std::uint8_t> mark(n, 0);  // 1: has a predecessor inside; 2: visited
  for (std::uint32_t g = lo; g < hi; ++g) {
    const std::uint32_t to = next[g];
    if (to != kNone && to >= lo && to < hi) mark[to - lo] = 1;
  }
  for (std::uint32_t g = lo; g < hi; ++g) {
    if (mark[g - lo] != 0) continue;
    Fragment f{g, kNone, g, 0};
    std::uint32_t at = g;
    while (true) {
      mark[at - lo] = 2;
      ++f.length;
      f.least = std::min(f.least, at);
      const std::uint32_t to = next[at];
      if (to == kNone || to < lo || to >= hi) {
        f.exit = to;
        break;
      }
      at = to;
    }
    out.fragments.push_back(f);
  }
  for (std::uint32_t g = lo; g < hi; ++g) {
    if (mark[g - lo] == 2) continue;
    Cycle c{g, 0};
    std::uint32_t at = g;
    do {
      mark[at - lo] = 2;
      ++c.length;
      at = next[at];
    } while (at != g);
    out.cycles.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<Segment> squareSegments(const float* fillField, std::uint64_t nx, std::uint64_t j) {
  std::vector<Segment> out;
  if (nx < 2) return out;
  std::vector<std::uint64_t> bits(2 * ((nx + 63) / 64));
  insideBits(fillField + j * nx, nx, bits.data());
  insideBits(fillField + (j + 1) * nx, nx, bits.data() + bits.size() / 2);
  forEachCrossedSquare(bits.data(), bits.data() + bits.size() / 2, nx, [&](std::uint64_t i, unsigned code) {
    const CodePieces& c = kCodes[code];
    for (unsigned p = 0; p < c.count; ++p) out.push_back({sideEdge(nx, i, j, c.from[p]), sideEdge(nx, i, j, c.to[p])});
  });
  return out;
}

// Each piece is linked to the piece that leaves through its exit edge (every
// edge is entered from at most one square, since the inside corners lie on
// the right of each piece, so keys of the successor map are never replaced
// and a piece's place in square order is its place in the key list). The
// walk in key order then keeps exactly the closed loops, each starting at its
// smallest piece: a walk that ends without a successor, or runs into pieces
// walked before, is dropped whole. So loops are found in parallel, as cycles
// of the successor links, and given their points afterwards.
std::vector<ContourLoop> traceContours(const float* fillField, std::uint64_t nx, std::uint64_t ny, double ox,
                                       double oy, double step) {
  return detail::traceContoursWith(fillField, nx, ny, ox, oy, step, kMaxLoopPoints, kChunkPieces);
}

std::vector<ContourLoop> detail::traceContoursWith(const float* fillField, std::uint64_t nx, std::uint64_t ny,
                                                   double ox, double oy, double step, std::uint64_t maxLoopPoints,
                                                   std::uint32_t chunkPieces) {
  if (nx < 2 || ny < 2 || chunkPieces == 0) return {};
  const std::uint64_t squareRows = ny - 1;
  const std::uint64_t blockCount = (squareRows + kRowGrain - 1) / kRowGrain;

  std::vector<Block> blocks(blockCount);
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, blockCount, 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
          const std::uint64_t j0 = b * kRowGrain;
          scanBlock(fillField, nx, j0, std::min(squareRows, j0 + kRowGrain), ox, oy, step, blocks[b]);
        }
      },
      tbb::simple_partitioner());

  // Global numbering: row after row, square order within a row. At most two
  // pieces per square and at most 150 M cells keep every index below kNone.
  std::vector<std::uint64_t> blockStart(blockCount + 1, 0);
  for (std::uint64_t b = 0; b < blockCount; ++b) blockStart[b + 1] = blockStart[b] + blocks[b].pieces.size();
  const std::uint64_t total = blockStart[blockCount];
  if (total == 0) return {};
  std::vector<Point> pts(total);
  std::vector<std::uint32_t> next(total);
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, blockCount, 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
          Block& blk = blocks[b];
          const std::uint32_t base = static_cast<std::uint32_t>(blockStart[b]);
          if (!blk.pts.empty()) std::memcpy(&pts[base], blk.pts.data(), blk.pts.size() * sizeof(Point));
          for (std::size_t k = 0; k < blk.next.size(); ++k) {
            next[base + k] = blk.next[k] == kNone ? kNone : blk.next[k] + base;
          }
          std::vector<Point>().swap(blk.pts);
          std::vector<std::uint32_t>().swap(blk.next);
        }
      },
      tbb::simple_partitioner());
  // Across block borders; each task writes the successors of the pieces
  // through one border only.
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(1, std::max<std::uint64_t>(blockCount, 1), 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
          const Block& up = blocks[b - 1];
          const Block& down = blocks[b];
          const std::size_t pairs = std::min(up.bottomCross.size(), down.topCross.size());
          for (std::size_t k = 0; k < pairs; ++k) {
            const std::uint32_t a = up.bottomCross[k];
            const std::uint32_t d = down.topCross[k];
            const std::uint32_t ga = static_cast<std::uint32_t>(blockStart[b - 1] + a);
            const std::uint32_t gd = static_cast<std::uint32_t>(blockStart[b] + d);
            if (up.pieces[a].to == kBottom) {
              next[ga] = gd;
            } else {
              next[gd] = ga;
            }
          }
        }
      },
      tbb::simple_partitioner());

  // Loops by chunks of pieces; the parts of loops that cross chunks are then
  // joined in order.
  const std::uint64_t chunkCount = (total + chunkPieces - 1) / chunkPieces;
  std::vector<ChunkResult> chunks(chunkCount);
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, chunkCount, 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t c = r.begin(); c != r.end(); ++c) {
          const std::uint64_t lo = c * chunkPieces;
          const std::uint64_t hi = std::min(total, lo + chunkPieces);
          chunks[c] = searchChunk(next, static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi));
        }
      },
      tbb::simple_partitioner());

  std::vector<Cycle> cycles;
  std::vector<Fragment> fragments;  // by head, ascending
  for (ChunkResult& c : chunks) {
    cycles.insert(cycles.end(), c.cycles.begin(), c.cycles.end());
    fragments.insert(fragments.end(), c.fragments.begin(), c.fragments.end());
  }
  std::vector<ChunkResult>().swap(chunks);
  {
    // A fragment's exit heads another fragment: its predecessor lies in
    // another chunk.
    const auto fragmentAt = [&fragments](std::uint32_t head) {
      return static_cast<std::size_t>(
          std::lower_bound(fragments.begin(), fragments.end(), head,
                           [](const Fragment& f, std::uint32_t h) { return f.head < h; }) -
          fragments.begin());
    };
    std::vector<std::uint8_t> seen(fragments.size(), 0);
    for (std::size_t f = 0; f < fragments.size(); ++f) {
      if (seen[f] != 0) continue;
      Cycle c{fragments[f].least, 0};
      std::size_t at = f;
      bool closed = false;
      while (true) {
        seen[at] = 1;
        c.length += fragments[at].length;
        c.start = std::min(c.start, fragments[at].least);
        if (fragments[at].exit == kNone) break;
        const std::uint32_t exit = fragments[at].exit;
        at = fragmentAt(exit);
        if (at == fragments.size() || fragments[at].head != exit) break;  // cannot happen: exits head fragments
        if (at == f) {
          closed = true;
          break;
        }
        if (seen[at] != 0) break;
      }
      if (closed) cycles.push_back(c);
    }
  }
  std::erase_if(cycles, [maxLoopPoints](const Cycle& c) { return c.length < 3 || c.length > maxLoopPoints; });
  std::sort(cycles.begin(), cycles.end(), [](const Cycle& a, const Cycle& b) { return a.start < b.start; });

  // Points, loop by loop, from each loop's smallest piece.
  std::vector<ContourLoop> loops(cycles.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cycles.size(), kLoopGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t n = r.begin(); n != r.end(); ++n) {
                        const Cycle& c = cycles[n];
                        ContourLoop& loop = loops[n];
                        loop.pts.resize(c.length);
                        std::uint32_t at = c.start;
                        for (std::uint64_t k = 0; k < c.length; ++k) {
                          loop.pts[k] = pts[at];
                          at = next[at];
                        }
                        const std::uint64_t b = static_cast<std::uint64_t>(
                            std::upper_bound(blockStart.begin(), blockStart.end(), c.start) - blockStart.begin() - 1);
                        const Block& blk = blocks[b];
                        const std::uint32_t local = static_cast<std::uint32_t>(c.start - blockStart[b]);
                        const std::uint64_t row = static_cast<std::uint64_t>(
                            std::upper_bound(blk.rowEnd.begin(), blk.rowEnd.end(), local) - blk.rowEnd.begin());
                        const Piece& p = blk.pieces[local];
                        const std::uint64_t edge = sideEdge(nx, p.col, b * kRowGrain + row, p.from);
                        const std::uint64_t s = edge / 2;
                        loop.insideIndex = fillField[s] > 0 ? s : (edge % 2 == 0 ? s + 1 : s + nx);
                      }
                    });
  return loops;
}

}  // namespace pour
