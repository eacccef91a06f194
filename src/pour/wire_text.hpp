#pragma once
// Internal to the wire format: the float text of the reply writer,
// written straight into a caller's buffer. Shared by the reply writer and the
// decoder's "floating point `4.0`" texts.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pour::wire {

// Longest float text: "-1.2345678901234567e-308" and "-0.000012345678901234567"
// have 24 characters; "null" 4.
inline constexpr std::size_t kMaxFloatChars = 25;

// Writes the float text of `value` at `out` (room for kMaxFloatChars) and
// returns the end. Not finite: null. Otherwise the shortest digits that read
// back to the same double, laid out plainly when the decimal exponent e of the
// first digit has -5 <= e <= 15 (whole values end in ".0"), else as
// d[.ddd]e(+|-)x.
// Whole magnitudes below 2^53: each is exact and no other decimal of at most
// as many digits lies within half an ulp (ulp <= 1), so its shortest digits
// are its own integer digits (trailing zeros aside), and e <= 15. A reply's
// coordinates are all of this kind.
inline bool smallWhole(double mag) { return mag < 9007199254740992.0 && mag == std::floor(mag); }

inline char* writeFloat(char* out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  const double mag = std::fabs(value);
  // Fast path: a small whole value is its integer digits and ".0".
  if (smallWhole(mag)) {
    if (std::signbit(value)) *out++ = '-';
    out = std::to_chars(out, out + 20, static_cast<std::uint64_t>(mag)).ptr;
    out[0] = '.';
    out[1] = '0';
    return out + 2;
  }

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx[x].
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  const bool negExp = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p != end; ++p) e = e * 10 + (*p - '0');
  if (negExp) e = -e;

  if (e >= -5 && e <= 15) {
    if (e >= 0) {
      const int intDigits = e + 1;
      if (n <= intDigits) {
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        out += n;
        for (int i = n; i < intDigits; ++i) *out++ = '0';
        *out++ = '.';
        *out++ = '0';
      } else {
        std::memcpy(out, digits, static_cast<std::size_t>(intDigits));
        out += intDigits;
        *out++ = '.';
        std::memcpy(out, digits + intDigits, static_cast<std::size_t>(n - intDigits));
        out += n - intDigits;
      }
    } else {
      *out++ = '0';
      *out++ = '.';
      for (int i = 0; i < -e - 1; ++i) *out++ = '0';
      std::memcpy(out, digits, static_cast<std::size_t>(n));
      out += n;
    }
    return out;
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<std::size_t>(n - 1));
    out += n - 1;
  }
  *out++ = 'e';
  *out++ = negExp ? '-' : '+';
  return std::to_chars(out, out + 4, negExp ? -e : e).ptr;
}

// Room writeFloat needs for `value`: exact for a small whole value (sign,
// digits, ".0"), the longest text otherwise.
inline std::size_t floatChars(double value) {
  const double mag = std::fabs(value);
  if (!smallWhole(mag)) return kMaxFloatChars;
  std::size_t digits = 1;
  for (double limit = 10; digits < 16 && mag >= limit; limit *= 10) ++digits;
  return (std::signbit(value) ? 1 : 0) + digits + 2;
}

// Bytes one byte of a string takes in a reply: itself, a backslash pair
// (quote, backslash, \b \t \n \f \r) or \u00XX for the other control
// characters.
inline std::size_t escapedChars(unsigned char u) {
  if (u >= 0x20 && u != '"' && u != '\\') return 1;
  switch (u) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    default:
      return 6;
  }
}

}  // namespace pour::wire
