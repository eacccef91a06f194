#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/inside_bits.hpp"
#include "pour/stages.hpp"

namespace pour {

namespace {

// Rows of squares scanned by one task.
constexpr std::uint64_t kRowGrain = 16;

// Pieces one task searches for loops; loops that cross a chunk's border are
// joined afterwards from their parts.
constexpr std::uint32_t kChunkPieces = 1u << 15;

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

// A successor in a neighbouring block carries a flag; the rest of the word
// is its index there. No block holds 2^30 pieces (two per square, at most
// 150 M cells).
constexpr std::uint32_t kUp = 1u << 31;
constexpr std::uint32_t kDown = 1u << 30;
constexpr std::uint32_t kLocal = kDown - 1;

// A stretch of one loop lying inside one chunk, from its head piece on,
// leaving to `exit` (kNoPiece at the end of an open walk). Pieces are named
// by their place in the overall order; the head is also given by where it is
// stored.
struct Fragment {
  std::uint64_t head;
  std::uint64_t exit;
  std::uint64_t least;     // smallest piece on it
  std::uint32_t leastAt;   // its distance from the head
  std::uint32_t length;
  std::uint32_t block;
  std::uint32_t local;
};

// A closed loop: its smallest piece and its length in pieces. A loop wholly
// inside one chunk starts at block/local; a loop made of fragments lists
// them, from the one holding its smallest piece on, in loop order at
// parts[partBegin, partEnd).
struct Cycle {
  std::uint64_t start;
  std::uint64_t length;
  std::uint32_t block;
  std::uint32_t local;
  std::size_t partBegin = 0;
  std::size_t partEnd = 0;
};

struct ChunkResult {
  std::vector<Fragment> fragments;
  std::vector<Cycle> cycles;
};

constexpr std::uint64_t kNoPiece = std::numeric_limits<std::uint64_t>::max();

// The loops and loop parts among pieces [lo, hi) of block b, whose first
// piece is number `base` overall. Pieces whose predecessor lies outside the
// chunk (or who have none) head a fragment; whatever is left afterwards lies
// on loops wholly inside, found from their smallest piece up.
ChunkResult searchChunk(const std::vector<Block>& blocks, const std::vector<std::uint64_t>& blockStart,
                        std::uint32_t b, std::uint32_t lo, std::uint32_t hi) {
  ChunkResult out;
  const std::vector<std::uint32_t>& next = blocks[b].next;
  const std::uint64_t base = blockStart[b];
  const auto inside = [lo, hi](std::uint32_t to) { return to >= lo && to < hi; };  // flagged words never are
  const auto overall = [&](std::uint32_t to) -> std::uint64_t {
    if (to == kNone) return kNoPiece;
    if ((to & kUp) != 0) return blockStart[b - 1] + (to & kLocal);
    if ((to & kDown) != 0) return blockStart[b + 1] + (to & kLocal);
    return base + to;
  };
  std::vector<std::uint8_t> mark(hi - lo, 0);  // 1: has a predecessor inside; 2: visited
  for (std::uint32_t g = lo; g < hi; ++g) {
    if (inside(next[g])) mark[next[g] - lo] = 1;
  }
  for (std::uint32_t g = lo; g < hi; ++g) {
    if (mark[g - lo] != 0) continue;
    std::uint32_t at = g;
    std::uint32_t least = g;
    std::uint32_t leastAt = 0;
    std::uint32_t length = 0;
    while (true) {
      mark[at - lo] = 2;
      if (at < least) {
        least = at;
        leastAt = length;
      }
      ++length;
      if (!inside(next[at])) break;
      at = next[at];
    }
    out.fragments.push_back(Fragment{base + g, overall(next[at]), base + least, leastAt, length, b, g});
  }
  for (std::uint32_t g = lo; g < hi; ++g) {
    if (mark[g - lo] == 2) continue;
    Cycle c{base + g, 0, b, g};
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

// Every edge is entered from at most one square and left through by at most
// one: the inside corners lie on the right of each piece, so the squares on
// the two sides of an edge cross it in opposite directions. So keys of the
// successor map are never replaced, a piece's place in square order is its
// place in the key list, and the links join the pieces into disjoint loops
// and open chains. The walk in key order reaches each loop first at its
// smallest piece and goes round it; walks along chains end without a
// successor or run into pieces walked before, and are dropped; a loop longer
// than the bound is cut off there, and the rest of it can only run into its
// own walked pieces, so it is dropped whole. The loops are therefore found in
// parallel, as the cycles of the links, and given their points afterwards.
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

  // Overall order: row after row, square order within a row.
  std::vector<std::uint64_t> blockStart(blockCount + 1, 0);
  for (std::uint64_t b = 0; b < blockCount; ++b) blockStart[b + 1] = blockStart[b] + blocks[b].pieces.size();
  const std::uint64_t total = blockStart[blockCount];
  if (total == 0) return {};

  // Across block borders; each task writes the successors of the pieces
  // through one border only.
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(1, std::max<std::uint64_t>(blockCount, 1), 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
          Block& up = blocks[b - 1];
          Block& down = blocks[b];
          const std::size_t pairs = std::min(up.bottomCross.size(), down.topCross.size());
          for (std::size_t k = 0; k < pairs; ++k) {
            const std::uint32_t a = up.bottomCross[k];
            const std::uint32_t d = down.topCross[k];
            if (up.pieces[a].to == kBottom) {
              up.next[a] = kDown | d;
            } else {
              down.next[d] = kUp | a;
            }
          }
        }
      },
      tbb::simple_partitioner());

  // Loops by chunks of pieces; the parts of loops that cross chunks are then
  // joined in order.
  struct Chunk {
    std::uint32_t block, lo, hi;
  };
  std::vector<Chunk> chunkList;
  for (std::uint64_t b = 0; b < blockCount; ++b) {
    const std::uint64_t n = blocks[b].pieces.size();
    for (std::uint64_t lo = 0; lo < n; lo += chunkPieces) {
      chunkList.push_back(Chunk{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(lo),
                                static_cast<std::uint32_t>(std::min<std::uint64_t>(n, lo + chunkPieces))});
    }
  }
  std::vector<ChunkResult> chunks(chunkList.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunkList.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t c = r.begin(); c != r.end(); ++c) {
                        const Chunk& ch = chunkList[c];
                        chunks[c] = searchChunk(blocks, blockStart, ch.block, ch.lo, ch.hi);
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

  // A fragment's exit heads another fragment (its predecessor lies in
  // another chunk); found in parallel, then followed in order.
  const std::size_t noFragment = fragments.size();
  std::vector<std::size_t> follows(fragments.size(), noFragment);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fragments.size(), 256),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t f = r.begin(); f != r.end(); ++f) {
                        const std::uint64_t exit = fragments[f].exit;
                        if (exit == kNoPiece) continue;
                        const auto it = std::lower_bound(
                            fragments.begin(), fragments.end(), exit,
                            [](const Fragment& g, std::uint64_t h) { return g.head < h; });
                        if (it != fragments.end() && it->head == exit) {
                          follows[f] = static_cast<std::size_t>(it - fragments.begin());
                        }
                      }
                    });
  std::vector<std::size_t> parts;  // fragments of the joined loops, each loop's in loop order
  {
    std::vector<std::uint8_t> seen(fragments.size(), 0);
    for (std::size_t f = 0; f < fragments.size(); ++f) {
      if (seen[f] != 0) continue;
      const std::size_t begin = parts.size();
      std::size_t first = begin;  // the part holding the smallest piece
      std::uint64_t least = kNoPiece;
      std::uint64_t length = 0;
      std::size_t at = f;
      bool closed = false;
      while (true) {
        seen[at] = 1;
        if (fragments[at].least < least) {
          least = fragments[at].least;
          first = parts.size();
        }
        parts.push_back(at);
        length += fragments[at].length;
        at = follows[at];
        if (at == noFragment) break;
        if (at == f) {
          closed = true;
          break;
        }
        if (seen[at] != 0) break;
      }
      if (!closed) {
        parts.resize(begin);
        continue;
      }
      std::rotate(parts.begin() + static_cast<std::ptrdiff_t>(begin), parts.begin() + static_cast<std::ptrdiff_t>(first),
                  parts.end());
      const Fragment& head = fragments[parts[begin]];
      cycles.push_back(Cycle{head.least, length, head.block, head.local, begin, parts.size()});
    }
  }
  std::erase_if(cycles, [maxLoopPoints](const Cycle& c) { return c.length < 3 || c.length > maxLoopPoints; });
  std::sort(cycles.begin(), cycles.end(), [](const Cycle& a, const Cycle& b) { return a.start < b.start; });

  // Points. A loop inside one chunk is copied by one task from its smallest
  // piece; a joined loop by one task per fragment, each fragment's points
  // going to their place counted from the loop's smallest piece.
  std::vector<ContourLoop> loops(cycles.size());
  struct Work {
    std::uint32_t cycle;
    std::uint32_t part;      // index into `parts`, or kNone for a loop inside one chunk
    std::uint64_t position;  // where the part's head goes, before the shift to the smallest piece
  };
  std::vector<Work> work;
  for (std::size_t n = 0; n < cycles.size(); ++n) {
    const Cycle& c = cycles[n];
    if (c.partBegin == c.partEnd) {
      work.push_back(Work{static_cast<std::uint32_t>(n), kNone, 0});
      continue;
    }
    std::uint64_t position = 0;
    for (std::size_t k = c.partBegin; k < c.partEnd; ++k) {
      work.push_back(Work{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(k), position});
      position += fragments[parts[k]].length;
    }
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cycles.size(), 16),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t n = r.begin(); n != r.end(); ++n) {
                        const Cycle& c = cycles[n];
                        loops[n].pts.resize(c.length);
                        const Block& blk = blocks[c.block];
                        const std::uint32_t local = static_cast<std::uint32_t>(c.start - blockStart[c.block]);
                        const std::uint64_t row = static_cast<std::uint64_t>(
                            std::upper_bound(blk.rowEnd.begin(), blk.rowEnd.end(), local) - blk.rowEnd.begin());
                        const Piece& p = blk.pieces[local];
                        const std::uint64_t edge = sideEdge(nx, p.col, c.block * kRowGrain + row, p.from);
                        const std::uint64_t s = edge / 2;
                        loops[n].insideIndex = fillField[s] > 0 ? s : (edge % 2 == 0 ? s + 1 : s + nx);
                      }
                    });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, work.size(), 8), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t w = r.begin(); w != r.end(); ++w) {
      const Cycle& c = cycles[work[w].cycle];
      Point* out = loops[work[w].cycle].pts.data();
      if (work[w].part == kNone) {
        const Block& blk = blocks[c.block];
        std::uint32_t at = c.local;
        for (std::uint64_t k = 0; k < c.length; ++k) {
          out[k] = blk.pts[at];
          at = blk.next[at];
        }
        continue;
      }
      const Fragment& f = fragments[parts[work[w].part]];
      const Fragment& first = fragments[parts[c.partBegin]];
      const Block& blk = blocks[f.block];
      std::uint64_t k = (work[w].position + c.length - first.leastAt) % c.length;
      std::uint32_t at = f.local;
      for (std::uint32_t i = 0; i < f.length; ++i) {
        out[k] = blk.pts[at];
        at = blk.next[at];
        if (++k == c.length) k = 0;
      }
    }
  });
  return loops;
}

}  // namespace pour
