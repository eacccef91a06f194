#include "pour/distance_transform.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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

}  // namespace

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
  // row when it is at most w.
  std::unique_ptr<std::uint8_t[]> runs = uninitialised<std::uint8_t>(nx * ny);
  {
    std::uint8_t* run = runs.get();
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, ny), [=](const tbb::blocked_range<std::uint64_t>& r) {
      for (std::uint64_t j = r.begin(); j != r.end(); ++j) {
        const std::uint8_t* m = mask + j * nx;
        std::uint8_t* out = run + j * nx;
        std::fill(out, out + nx, kRunFar);
        bool seen = false;
        std::uint64_t last = 0;
        for (std::uint64_t i = 0; i < nx; ++i) {
          if (m[i] == 1) {
            last = i;
            seen = true;
          }
          if (seen && i - last <= w) out[i] = static_cast<std::uint8_t>(i - last);
        }
        seen = false;
        std::uint64_t next = 0;
        for (std::uint64_t i = nx; i-- > 0;) {
          if (m[i] == 1) {
            next = i;
            seen = true;
          }
          if (seen && next - i <= w && next - i < out[i]) out[i] = static_cast<std::uint8_t>(next - i);
        }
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
