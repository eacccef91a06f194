#include "pour/thin_necks.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/inside_bits.hpp"
#include "pour/simd.hpp"

namespace pour {

namespace {

constexpr std::uint64_t kChunk = 65'536;

// Rows per task of the row passes: enough to keep the window rows a task
// shares between neighbouring rows in its cache.
constexpr std::uint64_t kRowGrain = 16;

// Rows per band of the erosion and cut pass (at least; wide discs widen
// it): each band also erodes the rows a disc reaches beyond it.
constexpr std::uint64_t kCutBand = 64;

// Cells per block of the row loops: fixed-size blocks through local copies
// vectorise without alias checks or a remainder loop.
constexpr std::uint64_t kBlock = 16;

#if !POUR_SSE2
// out[c] = 1 for each of the kBlock cells at `at` that is copper (its bit
// set) with nothing near, else 0: each copper byte spread over the bytes of
// its cells and masked with the bit each stands for, so that the loop
// vectorises.
inline void farCopperBlock(const std::uint8_t* copper, const std::uint8_t* near, std::uint64_t at, std::uint8_t* out) {
  static_assert(kBlock == 16, "a block takes two copper bytes");
  static constexpr std::uint8_t kBitOf[kBlock] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  std::uint8_t spread[kBlock], nearBytes[kBlock];
  std::memset(spread, copper[at / 8], 8);
  std::memset(spread + 8, copper[at / 8 + 1], 8);
  std::memcpy(nearBytes, near + at, sizeof nearBytes);
  for (std::uint64_t c = 0; c < kBlock; ++c) {
    out[c] = static_cast<std::uint8_t>(((spread[c] & kBitOf[c]) != 0) & (nearBytes[c] == 0));
  }
}
#endif

// eroded[i] = 1 for a copper cell (its bit set) with no blocker near, over
// n cells.
void erodedRow(const std::uint8_t* copper, const std::uint8_t* near, std::uint64_t n, std::uint8_t* eroded) {
  std::uint64_t i = 0;
#if POUR_SSE2
  // Each bit of two copper bytes spread over its own byte, then compared
  // with the bit it stands for.
  const __m128i bitOf = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  for (; i + 16 <= n; i += 16) {
    const auto lo = static_cast<std::int64_t>(copper[i / 8] * 0x0101010101010101ULL);
    const auto hi = static_cast<std::int64_t>(copper[i / 8 + 1] * 0x0101010101010101ULL);
    const __m128i spread = _mm_set_epi64x(hi, lo);
    const __m128i isCopper = _mm_cmpeq_epi8(_mm_and_si128(spread, bitOf), bitOf);
    const __m128i farFromBlockers = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near + i)), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(eroded + i),
                     _mm_and_si128(_mm_and_si128(isCopper, farFromBlockers), one));
  }
#else
  for (; i + kBlock <= n; i += kBlock) {
    std::uint8_t e[kBlock];
    farCopperBlock(copper, near, i, e);
    std::memcpy(eroded + i, e, sizeof e);
  }
#endif
  for (; i < n; ++i) eroded[i] = static_cast<std::uint8_t>((copper[i / 8] >> (i % 8) & 1) & (near[i] == 0));
}

// fill[i] = cut for a fill cell with no eroded cell near, over n cells, its
// copper bits (fill[i] > 0) given: only the cells cut are read or written,
// and they are few, so the rest of the fill stays out of the cache.
void cutRow(float* fill, const std::uint8_t* copper, const std::uint8_t* near, std::uint64_t n, float cut) {
  std::uint64_t i = 0;
#if POUR_SSE2
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const int want = copper[i / 8] | copper[i / 8 + 1] << 8;
    if (want == 0) continue;
    const int far = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near + i)), zero));
    for (unsigned bits = static_cast<unsigned>(want & far); bits != 0; bits &= bits - 1) {
      fill[i + static_cast<std::uint64_t>(std::countr_zero(bits))] = cut;
    }
  }
#else
  for (; i + kBlock <= n; i += kBlock) {
    std::uint8_t cuts[kBlock];
    farCopperBlock(copper, near, i, cuts);
    std::uint64_t words[kBlock / 8];
    std::memcpy(words, cuts, sizeof words);
    std::uint64_t any = 0;
    for (const std::uint64_t w : words) any |= w;
    if (any == 0) continue;
    for (std::uint64_t c = 0; c < kBlock; ++c) {
      if (cuts[c] != 0) fill[i + c] = cut;
    }
  }
#endif
  for (; i < n; ++i) {
    if ((copper[i / 8] >> (i % 8) & 1) != 0 && near[i] == 0) fill[i] = cut;
  }
}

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

// The blockers of whole fields in the given layout, row by row with the
// kernels stage 2 runs on its bands.
NeckBlockers blockersOf(const PourGrid& grid, const float* fillField, const float* obstacleField,
                        const float* reliefField, const BlockerLayout& layout) {
  NeckBlockers out;
  out.form = layout.form;
  out.cap = layout.cap;
  if (layout.form == NeckBlockers::Form::None) return out;
  out.cells = newCellBytes(grid.n);
  std::uint8_t* cells = out.cells.get();
  const std::uint64_t rowBytes = copperRowBytes(grid.nx);
  if (layout.form == NeckBlockers::Form::Runs) out.copper = newCellBytes(rowBytes * grid.ny);
  std::uint8_t* copper = out.copper.get();
  const std::uint64_t nx = grid.nx;
  std::atomic<bool> any{false};
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, grid.ny, kRowGrain),
                    [&](const tbb::blocked_range<std::uint64_t>& r) {
                      std::vector<std::uint8_t> mask(nx);
                      RunScratch scratch(nx);
                      bool found = false;
                      for (std::uint64_t j = r.begin(); j != r.end(); ++j) {
                        const std::uint64_t k = j * nx;
                        found |= blockedRow(obstacleField + k, reliefField != nullptr ? reliefField + k : nullptr,
                                            nx, mask.data());
                        storeBlockerRow(mask.data(), nx, layout, cells + k, scratch);
                        if (copper != nullptr) copperRow(fillField + k, nx, copper + j * rowBytes);
                      }
                      if (found) any.store(true, std::memory_order_relaxed);
                    });
  out.any = any.load(std::memory_order_relaxed);
  return out;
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

BlockerLayout blockerLayout(const ThinNeckParams& params) {
  if (!params.runs) return {};
  if (params.w > kMaxBoundedWindow) return {NeckBlockers::Form::Mask, 0};
  return {NeckBlockers::Form::Runs, static_cast<std::uint8_t>(discSpans(params.need).front() + 1)};
}

bool blockedRow(const float* obstacle, const float* relief, std::uint64_t n, std::uint8_t* mask) {
  std::uint8_t any = 0;
  std::uint64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    float o[kBlock], r[kBlock];
    std::uint8_t b[kBlock];
    std::memcpy(o, obstacle + i, sizeof o);
    if (relief != nullptr) {
      std::memcpy(r, relief + i, sizeof r);
    } else {
      std::fill(r, r + kBlock, 1.0f);
    }
    for (std::uint64_t c = 0; c < kBlock; ++c) b[c] = static_cast<std::uint8_t>((o[c] <= 0) | (r[c] <= 0));
    for (std::uint64_t c = 0; c < kBlock; ++c) any = static_cast<std::uint8_t>(any | b[c]);
    std::memcpy(mask + i, b, sizeof b);
  }
  for (; i < n; ++i) {
    mask[i] = static_cast<std::uint8_t>((obstacle[i] <= 0) | (relief != nullptr && relief[i] <= 0));
    any = static_cast<std::uint8_t>(any | mask[i]);
  }
  return any != 0;
}

void storeBlockerRow(const std::uint8_t* mask, std::uint64_t nx, const BlockerLayout& layout, std::uint8_t* out,
                     RunScratch& scratch) {
  if (layout.form == NeckBlockers::Form::Runs) {
    sourceRuns(mask, nx, layout.cap, out, scratch);
  } else {
    std::memcpy(out, mask, nx);
  }
}

void copperRow(const float* fill, std::uint64_t n, std::uint8_t* bits) {
  std::uint64_t i = 0;
#if POUR_SSE2
  const __m128 zero = _mm_setzero_ps();
  for (; i + 8 <= n; i += 8) {
    const int lo = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(fill + i), zero));
    const int hi = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(fill + i + 4), zero));
    bits[i / 8] = static_cast<std::uint8_t>(lo | hi << 4);
  }
#else
  for (; i + 16 <= n; i += 16) {
    const unsigned m = insideBits16(fill + i);
    bits[i / 8] = static_cast<std::uint8_t>(m);
    bits[i / 8 + 1] = static_cast<std::uint8_t>(m >> 8);
  }
  for (; i + 8 <= n; i += 8) {
    unsigned byte = 0;
    for (unsigned c = 0; c < 8; ++c) byte |= static_cast<unsigned>(fill[i + c] > 0) << c;
    bits[i / 8] = static_cast<std::uint8_t>(byte);
  }
#endif
  if (i < n) {
    std::uint8_t last = 0;
    for (std::uint64_t k = 0; i + k < n; ++k) last = static_cast<std::uint8_t>(last | (fill[i + k] > 0) << k);
    bits[i / 8] = last;
  }
}

void detail::removeByDistances(const PourGrid& grid, float* fillField, CellBytes blocked,
                               const ThinNeckParams& params, const ThinMarkFn& reached, DistanceFn distances) {
  const std::uint64_t n = grid.n;
  CellDistances d1 = distances(blocked.get(), grid.nx, grid.ny, params.w);
  blocked.reset();
  reached(ThinMark::FirstDistances);

  // Erode: fill cells further than rc + 0.5 from every blocker.
  CellBytes eroded = newCellBytes(n);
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

void detail::removeByRuns(const PourGrid& grid, float* fillField, NeckBlockers blockers,
                          const ThinNeckParams& params, const ThinMarkFn& reached) {
  // Every distance compared here is at most rc + 1 ≤ w ≤ 40 cells, so the
  // discs fit the runs' byte caps; a cell is eroded or kept exactly when the
  // squared distances would say so.
  const std::vector<std::uint8_t> erodeSpans = discSpans(params.need);
  const std::vector<std::uint8_t> keepSpans = discSpans(params.reach);
  assert(blockers.cap > erodeSpans.front());
  const std::uint64_t erodeReach = erodeSpans.size() - 1;
  const std::uint64_t keepReach = keepSpans.size() - 1;
  const auto keepCap = static_cast<std::uint8_t>(keepSpans.front() + 1);
  const std::uint64_t nx = grid.nx;
  const std::uint64_t ny = grid.ny;
  const std::uint64_t rowBytes = copperRowBytes(nx);
  const std::uint8_t* runs = blockers.cells.get();
  const std::uint8_t* copper = blockers.copper.get();
  const float cut = params.cut;

  // One pass in bands: a band erodes its rows and keepReach rows on either
  // side (its neighbours erode those too) into a ring of eroded runs, and
  // cuts each of its rows as soon as the rows keepReach below it are eroded.
  // The erosion reads only the blockers and their copper bits, never the
  // fill field the cuts write, so bands share nothing they write.
  const std::uint64_t band = std::max<std::uint64_t>(kCutBand, 4 * keepReach);
  const std::uint64_t bands = (ny + band - 1) / band;
  const std::uint64_t ringRows = 2 * keepReach + 1;
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, bands, 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        std::vector<std::uint8_t> ring(ringRows * nx);
        std::vector<std::uint8_t> near(nx);
        std::vector<std::uint8_t> eroded(nx);
        std::vector<const std::uint8_t*> window(2 * std::max(erodeReach, keepReach) + 1);
        RunScratch scratch(nx);
        for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
          const std::uint64_t top = b * band;
          const std::uint64_t end = std::min(ny, top + band);
          const std::uint64_t first = top > keepReach ? top - keepReach : 0;
          const std::uint64_t last = std::min(ny, end + keepReach);  // rows eroded: [first, last)
          for (std::uint64_t v = first; v < end + keepReach; ++v) {
            if (v < last) {
              for (std::uint64_t k = 0; k <= 2 * erodeReach; ++k) {
                const std::uint64_t u = v + k;  // row v + (k − erodeReach)
                window[k] = u >= erodeReach && u - erodeReach < ny ? runs + (u - erodeReach) * nx : nullptr;
              }
              // Only copper cells can erode.
              discNearWindow(window.data(), erodeSpans, nx, near.data(), copper + v * rowBytes);
              erodedRow(copper + v * rowBytes, near.data(), nx, eroded.data());
              sourceRuns(eroded.data(), nx, keepCap, ring.data() + (v % ringRows) * nx, scratch);
            }
            if (v < top + keepReach) continue;
            const std::uint64_t m = v - keepReach;  // top ≤ m < end; rows m ± keepReach are eroded
            for (std::uint64_t k = 0; k <= 2 * keepReach; ++k) {
              const std::uint64_t u = m + k;  // row m + (k − keepReach)
              window[k] = u >= keepReach && u - keepReach < ny ? ring.data() + ((u - keepReach) % ringRows) * nx
                                                              : nullptr;
            }
            // Only copper cells can be cut; their bits are those of the fill
            // as it was before this row's cut.
            discNearWindow(window.data(), keepSpans, nx, near.data(), copper + m * rowBytes);
            cutRow(fillField + m * nx, copper + m * rowBytes, near.data(), nx, cut);
          }
        }
      },
      tbb::simple_partitioner());
  blockers = NeckBlockers{};
  reached(ThinMark::FirstDistances);
  reached(ThinMark::Eroded);
}

void detail::removeThinNecksWith(const PourGrid& grid, float* fillField, const float* obstacleField,
                                 const float* reliefField, const ThinNeckParams& params,
                                 const ThinMarkFn& reached, DistanceFn distances) {
  // Only obstacles make a neck: the zone outline and the board edge do not.
  NeckBlockers blocked = blockersOf(grid, fillField, obstacleField, reliefField, {NeckBlockers::Form::Mask, 0});
  reached(ThinMark::Blocked);
  if (!blocked.any) return;
  removeByDistances(grid, fillField, std::move(blocked.cells), params, reached, distances);
}

void cutThinNecks(const Input& input, const PourGrid& grid, float* fillField, NeckBlockers blockers,
                  const ThinMarkFn& reached) {
  const ThinNeckParams params = thinNeckParams(input.zone.minWidth, input.step);
  if (!params.runs) return;
  reached(ThinMark::Blocked);
  if (!blockers.any || blockers.form == NeckBlockers::Form::None) return;
  if (blockers.form == NeckBlockers::Form::Runs) {
    detail::removeByRuns(grid, fillField, std::move(blockers), params, reached);
  } else {
    detail::removeByDistances(grid, fillField, std::move(blockers.cells), params, reached, cellDistances);
  }
}

void removeThinNecks(const Input& input, const PourGrid& grid, float* fillField, const float* obstacleField,
                     const float* reliefField, const ThinMarkFn& reached) {
  const ThinNeckParams params = thinNeckParams(input.zone.minWidth, input.step);
  if (!params.runs) return;
  cutThinNecks(input, grid, fillField,
               blockersOf(grid, fillField, obstacleField, reliefField, blockerLayout(params)), reached);
}

}  // namespace pour
