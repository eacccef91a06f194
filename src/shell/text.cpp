/*
 * Percent-decoding, UTF-8 repair and UTF-8 checking, each a single forward pass that uses the
 * header's inline hex-digit and sequence helpers.
 */
#include "shell/text.hpp"

namespace shell {

PercentDecoded percent_decode(std::string_view s) {
  PercentDecoded out;
  out.text.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie before the end. For "%41" (size 3) at i = 0, 2 < 3 holds and the byte
      // 0x41 is produced. For a trailing "%4", 2 < 2 fails, so the "%" is copied unchanged and
      // well_formed is cleared.
      const int hi = i + 2 < s.size() ? hex_digit_value(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hex_digit_value(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.text.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      out.well_formed = false;
    }
    out.text.push_back(s[i]);
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    const Utf8Sequence sequence = utf8_sequence(p, end);
    if (sequence.well_formed) {
      out.append(p, sequence.length);
    } else {
      out += kReplacement;
    }
    // Stepping by the subpart length is what gives one U+FFFD per maximal subpart: the cut-off F0
    // 9F 98 becomes a single replacement.
    p += sequence.length;
  }
  return out;
}

bool is_utf8(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const std::size_t length = utf8_sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace shell
