#pragma once
// Byte-level text rules shared by the shell's request handling and the
// program: percent-decoding of addresses and UTF-8 repair.
#include <string>
#include <string_view>

namespace shell {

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
