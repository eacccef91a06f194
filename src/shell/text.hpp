#pragma once
// Byte-level text rules shared by the shell's request handling and the
// program: percent-decoding of addresses, UTF-8 checking and repair.
#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// The value of a hex digit (either case), or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One UTF-8 sequence as a decoder meets it.
struct Utf8Sequence {
  // Bytes it takes: the whole sequence when well formed, else its maximal
  // subpart (at least 1), the bytes that one U+FFFD stands for.
  std::size_t length;
  bool well_formed;
};

// The sequence starting at `p` (p < end). The second byte's range rules out
// overlong forms (E0, F0), UTF-16 surrogates (ED) and code points beyond
// U+10FFFF (F4). Inline: the JSON reader calls it for every non-ASCII byte.
inline Utf8Sequence utf8_sequence(const char* p, const char* end) {
  const auto b0 = static_cast<unsigned char>(*p);
  if (b0 < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t n = 1;
  while (n < length && p + n != end) {
    const auto b = static_cast<unsigned char>(p[n]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++n;
  }
  return {n, n == length};
}

// The length (1 to 4) of the well-formed sequence starting at `p` (p < end),
// or 0 when it is ill-formed or cut off by `end`.
inline std::size_t utf8_sequence_length(const char* p, const char* end) {
  const Utf8Sequence sequence = utf8_sequence(p, end);
  return sequence.well_formed ? sequence.length : 0;
}

struct PercentDecoded {
  std::string text;
  bool well_formed = true;  // false when a "%" was not followed by two hex digits
};

// "%XY" becomes the byte XY; a "%" without two hex digits stays as it is (and
// clears `well_formed`).
PercentDecoded percent_decode(std::string_view text);

// UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal subpart of an ill-formed sequence (the Unicode practice that
// browsers follow).
std::string utf8_lossy(std::string_view text);

bool is_utf8(std::string_view text);

}  // namespace shell
