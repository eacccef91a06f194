#pragma once
// A row of the fill field as bits: the stages that only ask which cells are
// inside (> 0) read a row 64 cells at a time.
#include <cstdint>

#include "pour/simd.hpp"

namespace pour {

#if !POUR_SSE2
// Bit c set when cell c of the sixteen at `cells` is inside: the plain form
// of a movemask of cmpgt, each cell's bit taken from a table so that the
// loop vectorises.
inline unsigned insideBits16(const float* cells) {
  static constexpr unsigned kBit[16] = {0x1,   0x2,   0x4,   0x8,   0x10,   0x20,   0x40,   0x80,
                                        0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};
  unsigned m = 0;
  for (unsigned c = 0; c < 16; ++c) m |= cells[c] > 0 ? kBit[c] : 0;
  return m;
}
#endif

// Bit c of word c / 64 set when cell c of the row is inside (> 0; NaN, 0
// and -0 are outside). Bits past the row's end are clear.
inline void insideBits(const float* row, std::uint64_t nx, std::uint64_t* bits) {
  const std::uint64_t full = nx / 64;
  for (std::uint64_t w = 0; w < full; ++w) {
    const float* p = row + 64 * w;
#if POUR_SSE2
    // A plain streaming read of a whole field runs a third faster when the
    // lines 8 KB ahead are asked for early. Reading past the row, or past
    // the field, is harmless: a prefetch never faults.
    constexpr std::uintptr_t kAhead = 8192;
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(p) + kAhead;
    for (std::uintptr_t line = 0; line < 256; line += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead + line), _MM_HINT_T0);
    }
    const __m128 zero = _mm_setzero_ps();
    std::uint64_t m = 0;
    for (unsigned q = 0; q < 4; ++q) {
      const float* s = p + 16 * q;
      const unsigned a = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(s), zero)));
      const unsigned b = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(s + 4), zero)));
      const unsigned c = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(s + 8), zero)));
      const unsigned d = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(s + 12), zero)));
      m |= static_cast<std::uint64_t>(a | b << 4 | c << 8 | d << 12) << (16 * q);
    }
    bits[w] = m;
#else
    std::uint64_t m = 0;
    for (unsigned q = 0; q < 4; ++q) m |= static_cast<std::uint64_t>(insideBits16(p + 16 * q)) << (16 * q);
    bits[w] = m;
#endif
  }
  if (64 * full < nx) {
    std::uint64_t m = 0;
    for (std::uint64_t c = 64 * full; c < nx; ++c) m |= static_cast<std::uint64_t>(row[c] > 0 ? 1 : 0) << (c - 64 * full);
    bits[full] = m;
  }
}

}  // namespace pour
