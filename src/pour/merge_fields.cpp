// Stage 3a: the fill field as the cell-wise minimum of the zone, obstacle and
// relief fields. The fill runs its band kernel inside stage 2's bands, with
// the blockers and copper bits of the same cells in the same pass; the
// stand-alone merge runs the plain row kernel over chunks of whole fields.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "pour/inside_bits.hpp"
#include "pour/simd.hpp"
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

template <bool kHasRelief>
void mergeCells(const float* zone, const float* obstacle, const float* relief, float noRelief, float* fill,
                std::uint64_t n) {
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
    std::memcpy(fill + i, f, sizeof f);
  }
  for (; i < n; ++i) fill[i] = minOf(minOf(zone[i], obstacle[i]), kHasRelief ? relief[i] : noRelief);
}

#if POUR_SSE2
// minOf on four lanes; `tookB` marks the lanes that took b.
inline __m128 minOf4(__m128 a, __m128 b, __m128& tookB) {
  tookB = _mm_or_ps(_mm_cmplt_ps(b, a), _mm_cmpunord_ps(a, a));
  return _mm_or_ps(_mm_and_ps(tookB, b), _mm_andnot_ps(tookB, a));
}
#endif

template <bool kHasRelief, bool kBlockers, bool kCopper>
bool mergeBandCells(float* zone, const float* obstacle, const float* relief, float noRelief, float* fill,
                    std::uint64_t n, std::uint8_t* mask, std::uint8_t* copper) {
#if POUR_SSE2
  const __m128 zero = _mm_setzero_ps();
  const __m128 noReliefs = _mm_set1_ps(noRelief);
  const __m128i oneByte = _mm_set1_epi8(1);
  __m128i anyBlocked = _mm_setzero_si128();
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    int lowered = 0;
    int bits = 0;
    // One quarter of the block; written out four times (named values, not
    // arrays) so that they stay in registers.
    const auto quarter = [&](std::uint64_t at, int shift, __m128& z, __m128i& blocked) {
      const __m128 o = _mm_loadu_ps(obstacle + at);
      const __m128 r = kHasRelief ? _mm_loadu_ps(relief + at) : noReliefs;
      __m128 took;
      z = minOf4(_mm_loadu_ps(zone + at), o, took);
      lowered |= _mm_movemask_ps(took);
      const __m128 f = minOf4(z, r, took);
      _mm_storeu_ps(fill + at, f);
      if constexpr (kCopper) bits |= _mm_movemask_ps(_mm_cmpgt_ps(f, zero)) << shift;
      if constexpr (kBlockers) {
        __m128 b = _mm_cmple_ps(o, zero);
        if constexpr (kHasRelief) b = _mm_or_ps(b, _mm_cmple_ps(r, zero));
        blocked = _mm_castps_si128(b);
      }
    };
    __m128 z0, z1, z2, z3;
    __m128i b0 = _mm_setzero_si128(), b1 = b0, b2 = b0, b3 = b0;
    quarter(i, 0, z0, b0);
    quarter(i + 4, 4, z1, b1);
    quarter(i + 8, 8, z2, b2);
    quarter(i + 12, 12, z3, b3);
    // Most of a band lies away from every obstacle: its zone cells stay as
    // they are and are not written back.
    if (lowered != 0) {
      _mm_storeu_ps(zone + i, z0);
      _mm_storeu_ps(zone + i + 4, z1);
      _mm_storeu_ps(zone + i + 8, z2);
      _mm_storeu_ps(zone + i + 12, z3);
    }
    if constexpr (kBlockers) {
      const __m128i b = _mm_packs_epi16(_mm_packs_epi32(b0, b1), _mm_packs_epi32(b2, b3));
      anyBlocked = _mm_or_si128(anyBlocked, b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + i), _mm_and_si128(b, oneByte));
    }
    if constexpr (kCopper) {
      copper[i / 8] = static_cast<std::uint8_t>(bits);
      copper[i / 8 + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
  }
  bool any = _mm_movemask_epi8(anyBlocked) != 0;
#else
  static_assert(kBlock == 16, "a block fills two copper bytes");
  bool any = false;
  std::uint64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    float z[kBlock], o[kBlock], r[kBlock], f[kBlock];
    std::memcpy(z, zone + i, sizeof z);
    std::memcpy(o, obstacle + i, sizeof o);
    if constexpr (kHasRelief) {
      std::memcpy(r, relief + i, sizeof r);
    } else {
      std::fill(r, r + kBlock, noRelief);
    }
    // minOf(zone, obstacle), keeping which cells took the obstacle: a block
    // none of whose cells did is not written back.
    std::int32_t took[kBlock];
    for (std::uint64_t c = 0; c < kBlock; ++c) {
      took[c] = ((o[c] < z[c]) | (z[c] != z[c])) ? -1 : 0;
      z[c] = took[c] != 0 ? o[c] : z[c];
    }
    std::int32_t lowered = 0;
    for (std::uint64_t c = 0; c < kBlock; ++c) lowered |= took[c];
    for (std::uint64_t c = 0; c < kBlock; ++c) f[c] = minOf(z[c], r[c]);
    std::memcpy(fill + i, f, sizeof f);
    if (lowered != 0) std::memcpy(zone + i, z, sizeof z);
    if constexpr (kCopper) {
      const unsigned m = insideBits16(f);
      copper[i / 8] = static_cast<std::uint8_t>(m);
      copper[i / 8 + 1] = static_cast<std::uint8_t>(m >> 8);
    }
    if constexpr (kBlockers) {
      std::uint8_t b[kBlock];
      for (std::uint64_t c = 0; c < kBlock; ++c) {
        b[c] = static_cast<std::uint8_t>((o[c] <= 0) | (kHasRelief && r[c] <= 0));
      }
      std::uint8_t blocked = 0;
      for (std::uint64_t c = 0; c < kBlock; ++c) blocked = static_cast<std::uint8_t>(blocked | b[c]);
      std::memcpy(mask + i, b, sizeof b);
      any = any || blocked != 0;
    }
  }
#endif
  for (std::uint64_t k = i; k < n; ++k) {
    const float r = kHasRelief ? relief[k] : noRelief;
    zone[k] = minOf(zone[k], obstacle[k]);
    fill[k] = minOf(zone[k], r);
    if constexpr (kCopper) {
      if (k % 8 == 0) copper[k / 8] = 0;
      copper[k / 8] = static_cast<std::uint8_t>(copper[k / 8] | (fill[k] > 0) << (k % 8));
    }
    if constexpr (kBlockers) {
      mask[k] = static_cast<std::uint8_t>((obstacle[k] <= 0) | (kHasRelief && r <= 0));
      any = any || mask[k] != 0;
    }
  }
  return any;
}

}  // namespace

void mergeRow(const float* zone, const float* obstacle, const float* relief, float noRelief, float* fill,
              std::uint64_t n) {
  if (relief != nullptr) {
    mergeCells<true>(zone, obstacle, relief, noRelief, fill, n);
  } else {
    mergeCells<false>(zone, obstacle, relief, noRelief, fill, n);
  }
}

bool mergeBandRow(float* zone, const float* obstacle, const float* relief, float noRelief, float* fill,
                  std::uint64_t n, std::uint8_t* mask, std::uint8_t* copper) {
  using Kernel = bool (*)(float*, const float*, const float*, float, float*, std::uint64_t, std::uint8_t*,
                          std::uint8_t*);
  static constexpr Kernel kKernels[2][2][2] = {
      {{mergeBandCells<false, false, false>, mergeBandCells<false, false, true>},
       {mergeBandCells<false, true, false>, mergeBandCells<false, true, true>}},
      {{mergeBandCells<true, false, false>, mergeBandCells<true, false, true>},
       {mergeBandCells<true, true, false>, mergeBandCells<true, true, true>}},
  };
  return kKernels[relief != nullptr][mask != nullptr][copper != nullptr](zone, obstacle, relief, noRelief, fill,
                                                                         n, mask, copper);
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
             noRelief, out + begin, end - begin);
  });
  return fill;
}

}  // namespace pour
