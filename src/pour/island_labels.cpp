#include <algorithm>
#include <bit>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/inside_bits.hpp"
#include "pour/stages.hpp"

namespace pour {

namespace {

// Cells per block of rows. Each block is scanned, numbered and joined by
// one task; only the seams between blocks are joined afterwards on one
// thread. The split depends on nx alone, never on the number of threads
// (the labels would not either: whatever the order of the unions, the
// smaller root always wins, so a region ends up rooted at its smallest id).
// A small field is a single block and runs without any hand-off.
constexpr std::uint64_t kBlockCells = std::uint64_t{1} << 18;

// The runs of one row appended to `runs`, ids left at 0; `bits` holds
// (nx + 63) / 64 words of scratch.
void appendRowRuns(const float* row, std::uint64_t nx, std::uint64_t* bits, std::vector<RowRun>& runs) {
  insideBits(row, nx, bits);
  const std::uint64_t words = (nx + 63) / 64;
  bool open = false;
  std::uint64_t start = 0;
  for (std::uint64_t w = 0; w < words; ++w) {
    const std::uint64_t m = bits[w];
    // A word that carries on the current state has nothing to record.
    if (m == (open ? ~std::uint64_t{0} : 0)) continue;
    unsigned pos = 0;
    while (pos < 64) {
      // Bits past the row's end are clear, so a run reaching the end of a
      // partial last word closes there.
      const std::uint64_t rest = (open ? ~m : m) >> pos;
      if (rest == 0) break;
      pos += static_cast<unsigned>(std::countr_zero(rest));
      const std::uint64_t col = 64 * w + pos;
      if (open) {
        runs.push_back(RowRun{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(col - 1), 0});
      } else {
        start = col;
      }
      open = !open;
    }
  }
  if (open) runs.push_back(RowRun{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(nx - 1), 0});
}

// Unions the regions of the runs of two adjacent rows that share a column,
// one linear merge. `rootOf` gives the node to start the root search at
// for a run, so callers can keep the walk off nodes that are not theirs.
// Calls moved(x) for every root x that gets a parent.
template <class RootStart, class Moved>
void joinRows(const std::vector<RowRun>& above, const std::vector<RowRun>& below, std::vector<std::uint32_t>& parent,
              RootStart&& rootOf, Moved&& moved) {
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < above.size() && b < below.size()) {
    const RowRun& ra = above[a];
    const RowRun& rb = below[b];
    if (ra.start <= rb.end && rb.start <= ra.end) {
      const std::uint32_t rootA = findRoot(parent, rootOf(ra.id));
      const std::uint32_t rootB = findRoot(parent, rootOf(rb.id));
      if (rootA != rootB) {
        const std::uint32_t hi = std::max(rootA, rootB);
        parent[hi] = std::min(rootA, rootB);
        moved(hi);
      }
    }
    if (ra.end < rb.end) {
      ++a;
    } else {
      ++b;
    }
  }
}

}  // namespace

std::vector<RowRun> rowRuns(const float* row, std::uint64_t nx) {
  std::vector<RowRun> runs;
  std::vector<std::uint64_t> bits((nx + 63) / 64);
  appendRowRuns(row, nx, bits.data(), runs);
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
  return detail::labelRegionsWith(fillField, nx, ny, kBlockCells);
}

namespace detail {

RegionLabels labelRegionsWith(const float* fillField, std::uint64_t nx, std::uint64_t ny, std::uint64_t blockCells) {
  RegionLabels labels;
  labels.rows.resize(ny);
  auto& rows = labels.rows;
  auto& parent = labels.parent;
  if (ny == 0) return labels;

  const std::uint64_t blockRows = std::max<std::uint64_t>(1, blockCells / std::max<std::uint64_t>(nx, 1));
  const std::uint64_t blocks = (ny + blockRows - 1) / blockRows;
  const auto firstRow = [&](std::uint64_t b) { return std::min(ny, b * blockRows); };
  // firstId[b]: the id of block b's first run; firstId[blocks] = R.
  std::vector<std::uint32_t> firstId(blocks + 1, 0);

  // Runs, each row's list built on its own and sized once.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                    [&](const tbb::blocked_range<std::uint64_t>& r) {
                      std::vector<std::uint64_t> bits((nx + 63) / 64);
                      std::vector<RowRun> scratch;
                      for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
                        std::uint64_t count = 0;
                        for (std::uint64_t j = firstRow(b); j < firstRow(b + 1); ++j) {
                          scratch.clear();
                          appendRowRuns(fillField + j * nx, nx, bits.data(), scratch);
                          rows[j].assign(scratch.begin(), scratch.end());
                          count += scratch.size();
                        }
                        firstId[b + 1] = static_cast<std::uint32_t>(count);
                      }
                    },
                    tbb::simple_partitioner());
  for (std::uint64_t b = 0; b < blocks; ++b) firstId[b + 1] += firstId[b];
  parent.resize(firstId[blocks]);

  // Ids in row-major order, and each block's regions joined and flattened
  // inside the block: every union-find walk stays within the block's own ids,
  // so blocks never touch each other's entries.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                    [&](const tbb::blocked_range<std::uint64_t>& r) {
                      for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
                        std::uint32_t next = firstId[b];
                        for (std::uint64_t j = firstRow(b); j < firstRow(b + 1); ++j) {
                          for (RowRun& run : rows[j]) {
                            parent[next] = next;
                            run.id = next++;
                          }
                        }
                        for (std::uint64_t j = firstRow(b) + 1; j < firstRow(b + 1); ++j) {
                          joinRows(rows[j - 1], rows[j], parent, [](std::uint32_t id) { return id; },
                                   [](std::uint32_t) {});
                        }
                        // A parent never has a larger id than its child, so
                        // in ascending order each parent is already a root.
                        for (std::uint32_t x = firstId[b]; x < firstId[b + 1]; ++x) parent[x] = parent[parent[x]];
                      }
                    },
                    tbb::simple_partitioner());
  if (blocks == 1) return labels;

  // The seams. Every entry now points at its block's root for it; the walks
  // start there, so only block roots are ever rewritten.
  std::vector<std::uint32_t> moved;
  for (std::uint64_t b = 1; b < blocks; ++b) {
    const std::uint64_t j = firstRow(b);
    joinRows(rows[j - 1], rows[j], parent, [&parent](std::uint32_t id) { return parent[id]; },
             [&moved](std::uint32_t x) { moved.push_back(x); });
  }
  if (moved.empty()) return labels;
  // A root gets a parent once, and only moved roots have a parent outside
  // their block; in ascending order each one's parent is final already.
  std::sort(moved.begin(), moved.end());
  std::vector<std::uint8_t> touched(blocks, 0);
  for (std::uint32_t x : moved) {
    parent[x] = parent[parent[x]];
    touched[static_cast<std::size_t>(std::upper_bound(firstId.begin(), firstId.end(), x) - firstId.begin() - 1)] = 1;
  }

  // Entries of blocks with a moved root take their root's final label. An
  // entry pointing outside its block is a moved root, final already.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                    [&](const tbb::blocked_range<std::uint64_t>& r) {
                      for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
                        if (touched[b] == 0) continue;
                        const std::uint32_t lo = firstId[b];
                        for (std::uint32_t x = lo; x < firstId[b + 1]; ++x) {
                          const std::uint32_t p = parent[x];
                          if (p >= lo) parent[x] = parent[p];
                        }
                      }
                    },
                    tbb::simple_partitioner());
  return labels;
}

}  // namespace detail

std::optional<std::uint32_t> regionAt(const RegionLabels& labels, std::uint64_t i, std::uint64_t j) {
  const auto& row = labels.rows[j];
  const auto it =
      std::lower_bound(row.begin(), row.end(), i, [](const RowRun& run, std::uint64_t col) { return run.end < col; });
  if (it == row.end() || it->start > i) return std::nullopt;
  return labels.parent[it->id];
}

}  // namespace pour
