#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/stages.hpp"

namespace pour {

namespace {

// Rows handed to one task of the run scan; fixed so the split never depends
// on the number of threads (the result would not either, but it keeps the
// scheduling easy to reason about).
constexpr std::uint64_t kRowGrain = 16;

}  // namespace

std::vector<RowRun> rowRuns(const float* row, std::uint64_t nx) {
  std::vector<RowRun> runs;
  std::uint64_t i = 0;
  while (i < nx) {
    if (!(row[i] > 0)) {
      ++i;
      continue;
    }
    const std::uint64_t start = i;
    while (i + 1 < nx && row[i + 1] > 0) ++i;
    runs.push_back(RowRun{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i), 0});
    ++i;
  }
  return runs;
}

std::uint32_t findRoot(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

RegionLabels labelRegions(const float* fillField, std::uint64_t nx, std::uint64_t ny) {
  RegionLabels labels;
  labels.rows.resize(ny);
  auto& rows = labels.rows;

  // Each task fills only its own rows' lists, so ids numbered afterwards in
  // row order do not depend on which task ran first.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, ny, kRowGrain),
                    [&rows, fillField, nx](const tbb::blocked_range<std::uint64_t>& r) {
                      for (std::uint64_t j = r.begin(); j != r.end(); ++j) rows[j] = rowRuns(fillField + j * nx, nx);
                    },
                    tbb::simple_partitioner());

  std::uint32_t next = 0;
  for (auto& row : rows) {
    for (RowRun& run : row) run.id = next++;
  }
  auto& parent = labels.parent;
  parent.resize(next);
  for (std::uint32_t x = 0; x < next; ++x) parent[x] = x;

  // One linear merge per pair of adjacent rows; the smaller root always wins,
  // so each region ends up rooted at its smallest run id.
  for (std::uint64_t r = 1; r < ny; ++r) {
    const auto& above = rows[r - 1];
    const auto& below = rows[r];
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < above.size() && b < below.size()) {
      const RowRun& ra = above[a];
      const RowRun& rb = below[b];
      if (ra.start <= rb.end && rb.start <= ra.end) {
        const std::uint32_t rootA = findRoot(parent, ra.id);
        const std::uint32_t rootB = findRoot(parent, rb.id);
        if (rootA != rootB) parent[std::max(rootA, rootB)] = std::min(rootA, rootB);
      }
      if (ra.end < rb.end) {
        ++a;
      } else {
        ++b;
      }
    }
  }

  for (std::uint32_t x = 0; x < next; ++x) parent[x] = findRoot(parent, x);
  return labels;
}

std::optional<std::uint32_t> regionAt(const RegionLabels& labels, std::uint64_t i, std::uint64_t j) {
  const auto& row = labels.rows[j];
  const auto it =
      std::lower_bound(row.begin(), row.end(), i, [](const RowRun& run, std::uint64_t col) { return run.end < col; });
  if (it == row.end() || it->start > i) return std::nullopt;
  return labels.parent[it->id];
}

}  // namespace pour
