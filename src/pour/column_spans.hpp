#pragma once
// Column ranges of one row of the grid, joined where they meet.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace pour {

// Sorts ranges by their first column and joins those that overlap or touch,
// in place. T has the inclusive columns `lo` and `hi`; a joined range keeps
// the other members of its leftmost piece.
template <typename T>
void joinColumnSpans(std::vector<T>& spans) {
  std::sort(spans.begin(), spans.end(), [](const T& a, const T& b) { return a.lo < b.lo; });
  std::size_t joined = 0;
  for (const T& s : spans) {
    if (joined > 0 && s.lo <= spans[joined - 1].hi + 1) {
      spans[joined - 1].hi = std::max(spans[joined - 1].hi, s.hi);
    } else {
      spans[joined++] = s;
    }
  }
  spans.resize(joined);
}

}  // namespace pour
