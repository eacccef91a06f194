#pragma once
// Writing a large field row by row without reading it first.
//
// A stage that writes every cell of a field of tens of millions of cells is
// bound by memory, and an ordinary store first fetches the line it writes
// into. Streaming stores skip that fetch and roughly double the write rate,
// but the cells then are no longer in the cache, so they are used only for
// fields too large to have stayed there anyway. The values written are the
// same either way.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pour/simd.hpp"

namespace pour {

// Fields of at least this many cells are written with streaming stores.
inline constexpr std::uint64_t kStreamCells = std::uint64_t{1} << 23;

// n cells of v with ordinary stores, for runs of a row that is in the cache.
// Fixed-size blocks copied from a local one vectorise (a plain fill of
// floats is left one store per cell) without intrinsics.
inline void fillCells(float* cells, std::uint64_t n, float v) {
  constexpr std::uint64_t kBlock = 16;
  float block[kBlock];
  std::fill(block, block + kBlock, v);
  std::uint64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) std::memcpy(cells + i, block, sizeof block);
  for (; i < n; ++i) cells[i] = v;
}

class RowWriter {
 public:
  explicit RowWriter(bool stream) : stream_(stream && POUR_SSE2) {}
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;
  // Streaming stores are weakly ordered: make them visible before the task
  // that wrote them ends.
  ~RowWriter() {
#if POUR_SSE2
    if (stream_) _mm_sfence();
#endif
  }

  // dst[0..count) = v.
  void fill(float* dst, std::uint64_t count, float v) {
#if POUR_SSE2
    if (stream_) {
      std::uint64_t k = 0;
      for (; k < count && !aligned(dst + k); ++k) streamOne(dst + k, v);
      const __m128 four = _mm_set1_ps(v);
      for (; k + 4 <= count; k += 4) _mm_stream_ps(dst + k, four);
      for (; k < count; ++k) streamOne(dst + k, v);
      return;
    }
#endif
    std::fill(dst, dst + count, v);
  }

  // dst[0..count) = src[0..count); the two do not overlap.
  void copy(float* dst, const float* src, std::uint64_t count) {
#if POUR_SSE2
    if (stream_) {
      std::uint64_t k = 0;
      for (; k < count && !aligned(dst + k); ++k) streamOne(dst + k, src[k]);
      for (; k + 4 <= count; k += 4) _mm_stream_ps(dst + k, _mm_loadu_ps(src + k));
      for (; k < count; ++k) streamOne(dst + k, src[k]);
      return;
    }
#endif
    if (count > 0) std::memcpy(dst, src, count * sizeof(float));
  }

 private:
#if POUR_SSE2
  static bool aligned(const float* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15) == 0; }
  static void streamOne(float* p, float v) {
    int bits;
    std::memcpy(&bits, &v, sizeof bits);
    _mm_stream_si32(reinterpret_cast<int*>(p), bits);
  }
#endif
  bool stream_;
};

}  // namespace pour
