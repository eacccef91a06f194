#include "pour/distance_transform.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "pour/simd.hpp"

namespace pour {

namespace {

// Lines handled together by the exact form: the gather then reads 16
// neighbouring entries of the source array at a time instead of single
// entries one line apart.
constexpr std::uint64_t kGroup = 16;

// Markers of the bounded form's run grid: no source of the row within w.
constexpr std::uint8_t kRunFar = 255;

template <typename T>
std::unique_ptr<T[]> uninitialised(std::uint64_t n) {
  // Every entry is written before it is read; skip the zeroing pass.
  return std::unique_ptr<T[]>(new T[std::max<std::uint64_t>(n, 1)]);
}

// Per-task scratch of the exact form, allocated once and reused for every
// line the task transforms.
struct LineScratch {
  explicit LineScratch(std::uint64_t len)
      : group(uninitialised<double>(kGroup * len)),
        d(uninitialised<double>(len)),
        z(uninitialised<double>(len + 1)),
        v(uninitialised<std::int32_t>(len)) {}
  std::unique_ptr<double[]> group;  // kGroup lines of len samples, line after line
  std::unique_ptr<double[]> d;
  std::unique_ptr<double[]> z;
  std::unique_ptr<std::int32_t[]> v;
};

// One cell of the window pass: a far run maps to the marker, which never
// beats a stored value. Branch-free, so blocks of it vectorise.
inline std::uint16_t windowCell(std::uint8_t r, std::uint16_t t, std::uint16_t cur) {
  // r ≤ 40 here unless it is the marker, so r² + t ≤ 3,200 fits 16 bits.
  const std::uint16_t rr = r;
  const std::uint16_t s = r == kRunFar ? kBoundedFar : static_cast<std::uint16_t>(rr * rr + t);
  return s < cur ? s : cur;
}

// out[i] = min(out[i], run[i]² + t) over one row. Fixed-size blocks through
// local copies: the compiler then vectorises them without alias checks or a
// remainder loop.
void windowRow(const std::uint8_t* run, std::uint16_t* out, std::uint64_t nx, std::uint16_t t) {
  constexpr std::uint64_t kBlock = 32;
  std::uint64_t i = 0;
  for (; i + kBlock <= nx; i += kBlock) {
    std::uint8_t r[kBlock];
    std::uint16_t o[kBlock];
    std::memcpy(r, run + i, sizeof r);
    std::memcpy(o, out + i, sizeof o);
    for (std::uint64_t c = 0; c < kBlock; ++c) o[c] = windowCell(r[c], t, o[c]);
    std::memcpy(out + i, o, sizeof o);
  }
  for (; i < nx; ++i) out[i] = windowCell(run[i], t, out[i]);
}

// Row buffers of sourceRuns: kRunPad cells of cap on both sides of a row
// rounded up to whole blocks, so shifted reads never leave the buffer and
// every loop runs over whole blocks.
constexpr std::uint64_t kRunPad = 64;
constexpr std::uint64_t kRunBlock = 64;

std::uint64_t roundUpToBlock(std::uint64_t n) { return (n + kRunBlock - 1) / kRunBlock * kRunBlock; }

// to[i] = min(from[i], from[i − s] + s, from[i + s] + s) over whole blocks.
// Values stay at most cap + s < 128, so bytes never wrap.
void runStep(const std::uint8_t* from, std::uint8_t* to, std::uint64_t width, std::uint8_t s) {
#if POUR_SSE2
  const __m128i shift = _mm_set1_epi8(static_cast<char>(s));
  for (std::uint64_t i = 0; i < width; i += 16) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i - s));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + s));
    const __m128i viaSide = _mm_adds_epu8(_mm_min_epu8(l, r), shift);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_min_epu8(c, viaSide));
  }
#else
  // Whole blocks through local copies, which vectorise without alias checks.
  for (std::uint64_t i = 0; i < width; i += kRunBlock) {
    std::uint8_t l[kRunBlock], c[kRunBlock], r[kRunBlock];
    std::memcpy(l, from + i - s, kRunBlock);
    std::memcpy(c, from + i, kRunBlock);
    std::memcpy(r, from + i + s, kRunBlock);
    for (std::uint64_t k = 0; k < kRunBlock; ++k) {
      // Saturating at 255 as adds_epu8 does, though no value here gets there.
      const auto sum = static_cast<std::uint8_t>(std::min(l[k], r[k]) + s);
      const std::uint8_t viaSide = sum < s ? std::uint8_t{255} : sum;
      c[k] = std::min(c[k], viaSide);
    }
    std::memcpy(to + i, c, kRunBlock);
  }
#endif
}

}  // namespace

RunScratch::RunScratch(std::uint64_t nx)
    : nx_(nx),
      a_(uninitialised<std::uint8_t>(roundUpToBlock(nx) + 2 * kRunPad)),
      b_(uninitialised<std::uint8_t>(roundUpToBlock(nx) + 2 * kRunPad)) {}

void sourceRuns(const std::uint8_t* mask, std::uint64_t nx, std::uint8_t cap, std::uint8_t* out,
                RunScratch& scratch) {
  assert(nx <= scratch.nx_);
  const std::uint64_t width = roundUpToBlock(nx);
  std::uint8_t* a = scratch.a_.get() + kRunPad;
  std::uint8_t* b = scratch.b_.get() + kRunPad;
  // Outside the row nothing is a source. The tail of the last block is
  // rewritten by each step, but only ever with lengths of paths that start
  // at a real source, so it never makes a run shorter than it is.
  std::fill(a - kRunPad, a, cap);
  std::fill(b - kRunPad, b, cap);
  std::fill(a + nx, a + width + kRunPad, cap);
  std::fill(b + width, b + width + kRunPad, cap);
  std::uint64_t i = 0;
  for (; i + kRunBlock <= nx; i += kRunBlock) {
    std::uint8_t m[kRunBlock];
    std::memcpy(m, mask + i, kRunBlock);
    for (std::uint64_t k = 0; k < kRunBlock; ++k) m[k] = m[k] == 1 ? 0 : cap;
    std::memcpy(a + i, m, kRunBlock);
  }
  for (; i < nx; ++i) a[i] = mask[i] == 1 ? 0 : cap;
  // After the shifts 1, 2, …, s every run up to 2s − 1 is exact: a distance
  // is the sum of distinct shifts taken in one direction, and no path is
  // shorter than the distance it spans.
  std::uint64_t exactUpTo = 0;
  for (std::uint64_t s = 1; exactUpTo + 1 < cap; s *= 2) {
    runStep(a, b, width, static_cast<std::uint8_t>(s));
    std::swap(a, b);
    exactUpTo += s;
  }
  std::memcpy(out, a, nx);
}

std::vector<std::uint8_t> discSpans(double r2) {
  std::vector<std::uint8_t> spans;
  for (std::uint64_t t = 0; static_cast<double>(t * t) <= r2; ++t) {
    std::uint64_t r = 0;
    while (static_cast<double>((r + 1) * (r + 1) + t * t) <= r2) ++r;
    spans.push_back(static_cast<std::uint8_t>(r));
  }
  return spans;
}

void discNear(const std::uint8_t* runs, std::uint64_t nx, std::uint64_t ny, std::uint64_t m,
              const std::vector<std::uint8_t>& spans, std::uint8_t* near) {
  const std::uint64_t reach = spans.size() - 1;
  const std::uint8_t* window[2 * kMaxRunCap + 1];
  for (std::uint64_t k = 0; k <= 2 * reach; ++k) {
    const std::uint64_t v = m + k;  // row m + (k − reach), kept unsigned
    window[k] = v >= reach && v - reach < ny ? runs + (v - reach) * nx : nullptr;
  }
  discNearWindow(window, spans, nx, near);
}

void discNearWindow(const std::uint8_t* const* window, const std::vector<std::uint8_t>& spans, std::uint64_t nx,
                    std::uint8_t* near, const std::uint8_t* wanted) {
  // Rows m − t and m + t share their span: one compare serves both.
  struct Pair {
    const std::uint8_t* a;
    const std::uint8_t* b;
    std::uint8_t span;
  };
  Pair pairs[kMaxRunCap];
  std::size_t count = 0;
  const std::uint64_t reach = spans.size() - 1;
  for (std::uint64_t t = 0; t <= reach; ++t) {
    const std::uint8_t* up = window[reach - t];
    const std::uint8_t* down = window[reach + t];
    if (up == nullptr && down == nullptr) continue;
    pairs[count++] = Pair{up != nullptr ? up : down, down != nullptr ? down : up, spans[t]};
  }
  std::uint64_t i = 0;
#if POUR_SSE2
  // Sixteen cells at a time, the accumulator in a register: a byte is near
  // when min(a, b) − span saturates to 0.
  const __m128i zero = _mm_setzero_si128();
  const __m128i oneByte = _mm_set1_epi8(1);
  __m128i spans16[kMaxRunCap];
  for (std::size_t p = 0; p < count; ++p) spans16[p] = _mm_set1_epi8(static_cast<char>(pairs[p].span));
  // The rows nearest the cell come first: they settle most cells soonest.
  for (; i + 16 <= nx; i += 16) {
    const int want = wanted != nullptr ? wanted[i / 8] | wanted[i / 8 + 1] << 8 : 0xFFFF;
    __m128i acc = zero;
    if (want != 0) {
      for (std::size_t p = 0; p < count; ++p) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs[p].a + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs[p].b + i));
        acc = _mm_or_si128(acc, _mm_cmpeq_epi8(_mm_subs_epu8(_mm_min_epu8(a, b), spans16[p]), zero));
        if ((_mm_movemask_epi8(acc) & want) == want) break;
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(near + i), _mm_and_si128(acc, oneByte));
  }
#else
  // The same sixteen cells and the same early stop, so that the cells not
  // wanted get the same bytes too. The bytes (0 or 1) are tested two words
  // at a time against the wanted cells' bytes.
  for (; i + 16 <= nx; i += 16) {
    const int want = wanted != nullptr ? wanted[i / 8] | wanted[i / 8 + 1] << 8 : 0xFFFF;
    std::uint64_t acc[2] = {0, 0};
    if (want != 0) {
      static constexpr std::uint8_t kBitOf[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
      std::uint8_t wantBytes[16];
      std::memset(wantBytes, want & 0xFF, 8);
      std::memset(wantBytes + 8, want >> 8, 8);
      for (unsigned c = 0; c < 16; ++c) wantBytes[c] = (wantBytes[c] & kBitOf[c]) != 0 ? 1 : 0;
      std::uint64_t wantWords[2];
      std::memcpy(wantWords, wantBytes, sizeof wantWords);
      for (std::size_t p = 0; p < count; ++p) {
        std::uint8_t a[16], b[16], hit[16];
        std::memcpy(a, pairs[p].a + i, sizeof a);
        std::memcpy(b, pairs[p].b + i, sizeof b);
        for (unsigned c = 0; c < 16; ++c) hit[c] = std::min(a[c], b[c]) <= pairs[p].span ? 1 : 0;
        std::uint64_t hits[2];
        std::memcpy(hits, hit, sizeof hits);
        acc[0] |= hits[0];
        acc[1] |= hits[1];
        if ((acc[0] & wantWords[0]) == wantWords[0] && (acc[1] & wantWords[1]) == wantWords[1]) break;
      }
    }
    std::memcpy(near + i, acc, sizeof acc);
  }
#endif
  for (; i < nx; ++i) {
    std::uint8_t hit = 0;
    for (std::size_t p = 0; p < count; ++p) {
      hit = static_cast<std::uint8_t>(hit | (std::min(pairs[p].a[i], pairs[p].b[i]) <= pairs[p].span ? 1 : 0));
    }
    near[i] = hit;
  }
}

CellDistances CellDistances::exact(std::unique_ptr<float[]> values) {
  CellDistances c;
  c.exact_ = std::move(values);
  return c;
}

CellDistances CellDistances::bounded(std::unique_ptr<std::uint16_t[]> values) {
  CellDistances c;
  c.bounded_ = std::move(values);
  return c;
}

void edt1d(const double* f, std::size_t n, double* d, std::int32_t* v, double* z) {
  if (n == 0) return;
  std::size_t k = 0;
  v[0] = 0;
  z[0] = -1e12;
  z[1] = +1e12;
  for (std::size_t q = 1; q < n; ++q) {
    const double qd = static_cast<double>(q);
    const auto meet = [&](std::size_t at) {
      const double p = static_cast<double>(v[at]);
      return ((f[q] + qd * qd) - (f[v[at]] + p * p)) / (2 * qd - 2 * p);
    };
    double s = meet(k);
    // -1e12 stands for -infinity at the bottom of the envelope. A real meeting
    // point can lie below it (distances of a very tall column are larger than
    // 1e12), so popping stops at the first parabola instead of running off
    // the front of v.
    while (k > 0 && s <= z[k]) {
      --k;
      s = meet(k);
    }
    ++k;
    v[k] = static_cast<std::int32_t>(q);
    z[k] = s;
    z[k + 1] = +1e12;
  }
  k = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const double qd = static_cast<double>(q);
    while (z[k + 1] < qd) ++k;
    const double dq = qd - static_cast<double>(v[k]);
    d[q] = dq * dq + f[v[k]];
  }
}

CellDistances detail::exactDistances(const std::uint8_t* mask, std::uint64_t nx, std::uint64_t ny) {
  // Column pass into a column-major intermediate, so both passes write
  // contiguous memory.
  std::unique_ptr<float[]> inter = uninitialised<float>(nx * ny);
  {
    float* out = inter.get();
    const std::uint64_t groups = (nx + kGroup - 1) / kGroup;
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, groups), [=](const tbb::blocked_range<std::uint64_t>& r) {
      LineScratch s(ny);
      for (std::uint64_t g = r.begin(); g != r.end(); ++g) {
        const std::uint64_t i0 = g * kGroup;
        const std::uint64_t width = std::min(kGroup, nx - i0);
        for (std::uint64_t j = 0; j < ny; ++j) {
          const std::uint8_t* row = mask + j * nx + i0;
          for (std::uint64_t c = 0; c < width; ++c) s.group[c * ny + j] = row[c] == 1 ? 0.0 : kExactFar;
        }
        for (std::uint64_t c = 0; c < width; ++c) {
          edt1d(s.group.get() + c * ny, ny, s.d.get(), s.v.get(), s.z.get());
          float* col = out + (i0 + c) * ny;
          for (std::uint64_t j = 0; j < ny; ++j) col[j] = static_cast<float>(s.d[j]);
        }
      }
    });
  }
  std::unique_ptr<float[]> result = uninitialised<float>(nx * ny);
  {
    const float* in = inter.get();
    float* out = result.get();
    const std::uint64_t groups = (ny + kGroup - 1) / kGroup;
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, groups), [=](const tbb::blocked_range<std::uint64_t>& r) {
      LineScratch s(nx);
      for (std::uint64_t g = r.begin(); g != r.end(); ++g) {
        const std::uint64_t j0 = g * kGroup;
        const std::uint64_t height = std::min(kGroup, ny - j0);
        for (std::uint64_t i = 0; i < nx; ++i) {
          const float* col = in + i * ny + j0;
          for (std::uint64_t c = 0; c < height; ++c) s.group[c * nx + i] = static_cast<double>(col[c]);
        }
        for (std::uint64_t c = 0; c < height; ++c) {
          edt1d(s.group.get() + c * nx, nx, s.d.get(), s.v.get(), s.z.get());
          float* row = out + (j0 + c) * nx;
          for (std::uint64_t i = 0; i < nx; ++i) row[i] = static_cast<float>(s.d[i]);
        }
      }
    });
  }
  return CellDistances::exact(std::move(result));
}

CellDistances detail::boundedDistances(const std::uint8_t* mask, std::uint64_t nx, std::uint64_t ny,
                                       std::uint64_t w) {
  // Run pass: per row, the column distance to the nearest source of the same
  // row when it is at most w (capped at w + 1, then marked far).
  std::unique_ptr<std::uint8_t[]> runs = uninitialised<std::uint8_t>(nx * ny);
  {
    std::uint8_t* run = runs.get();
    const auto cap = static_cast<std::uint8_t>(w + 1);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, ny), [=](const tbb::blocked_range<std::uint64_t>& r) {
      RunScratch scratch(nx);
      for (std::uint64_t j = r.begin(); j != r.end(); ++j) {
        std::uint8_t* out = run + j * nx;
        sourceRuns(mask + j * nx, nx, cap, out, scratch);
        for (std::uint64_t i = 0; i < nx; ++i) out[i] = out[i] == cap ? kRunFar : out[i];
      }
    });
  }
  // Window pass: each result row takes the smallest r² + (v - m)² over the
  // rows v of its window.
  std::unique_ptr<std::uint16_t[]> result = uninitialised<std::uint16_t>(nx * ny);
  {
    const std::uint8_t* run = runs.get();
    std::uint16_t* res = result.get();
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, ny), [=](const tbb::blocked_range<std::uint64_t>& r) {
      for (std::uint64_t m = r.begin(); m != r.end(); ++m) {
        std::uint16_t* out = res + m * nx;
        std::fill(out, out + nx, kBoundedFar);
        const std::uint64_t v0 = m > w ? m - w : 0;
        const std::uint64_t v1 = std::min(ny - 1, m + w);
        for (std::uint64_t v = v0; v <= v1; ++v) {
          const std::uint64_t dv = v > m ? v - m : m - v;
          const std::uint32_t t = static_cast<std::uint32_t>(dv * dv);
          windowRow(run + v * nx, out, nx, static_cast<std::uint16_t>(t));
        }
      }
    });
  }
  return CellDistances::bounded(std::move(result));
}

CellDistances cellDistances(const std::uint8_t* mask, std::uint64_t nx, std::uint64_t ny, std::uint64_t w) {
  if (w > kMaxBoundedWindow) return detail::exactDistances(mask, nx, ny);
  return detail::boundedDistances(mask, nx, ny, w);
}

}  // namespace pour
