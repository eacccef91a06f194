// Row writes with and without streaming stores: the same cells get the same
// bits, and nothing outside the written range is touched, whatever the
// alignment of the start and the length.
#include "pour/row_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace pour {
namespace {

constexpr float kSentinel = -12345.5f;

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(RowWriter, FillAndCopyWriteExactlyTheRange) {
  // Values whose bits matter: -0, a NaN with a payload, a denormal.
  std::vector<float> source;
  const float special[] = {-0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
  for (int k = 0; k < 64; ++k) source.push_back(k % 7 == 0 ? special[k % 3] : static_cast<float>(k) * 1.5f);

  for (const bool stream : {false, true}) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t count = 0; count <= 40; ++count) {
        SCOPED_TRACE(::testing::Message() << "stream " << stream << " offset " << offset << " count " << count);
        // The buffer is 16-byte aligned by the allocator; offset moves the
        // start through every alignment of a float within a 16-byte line.
        std::vector<float> filled(64, kSentinel);
        std::vector<float> copied(64, kSentinel);
        {
          RowWriter writer(stream);
          writer.fill(filled.data() + offset, count, -0.0f);
          writer.copy(copied.data() + offset, source.data(), count);
        }
        for (std::size_t k = 0; k < filled.size(); ++k) {
          const bool inside = k >= offset && k < offset + count;
          ASSERT_TRUE(sameBits(filled[k], inside ? -0.0f : kSentinel)) << "fill, cell " << k;
          ASSERT_TRUE(sameBits(copied[k], inside ? source[k - offset] : kSentinel)) << "copy, cell " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pour
