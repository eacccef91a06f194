// The UTF-8 rules against a reference built from the other side: every code
// point encoded by the textbook bit layout. A byte string is well formed when
// it is one of those encodings; an ill-formed one's maximal subpart is its
// longest start that some encoding also starts with.
#include "shell/text.hpp"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string encode(char32_t cp) {
  std::string out;
  const auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return out;
}

bool is_scalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Whether `t` is the encoding of one scalar value: read its payload bits
// whatever the marker bits say, then encode them again.
bool is_encoding(std::string_view t) {
  if (t.empty() || t.size() > 4) return false;
  static constexpr unsigned kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(t[0]) & kLeadBits[t.size() - 1];
  for (std::size_t i = 1; i < t.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(t[i]) & 0x3F);
  return is_scalar(cp) && encode(cp) == t;
}

// Every proper start of a multi-byte encoding.
const std::set<std::string>& encoding_starts() {
  static const std::set<std::string> starts = [] {
    std::set<std::string> s;
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
      if (!is_scalar(cp)) continue;
      const std::string e = encode(cp);
      for (std::size_t k = 1; k < e.size(); ++k) s.insert(e.substr(0, k));
    }
    return s;
  }();
  return starts;
}

shell::Utf8Sequence reference_sequence(std::string_view s) {
  for (std::size_t k = 1; k <= 4 && k <= s.size(); ++k) {
    if (is_encoding(s.substr(0, k))) return {k, true};
  }
  std::size_t k = 1;
  while (k < s.size() && k < 4 && encoding_starts().count(std::string(s.substr(0, k + 1))) != 0) ++k;
  return {k, false};
}

// All strings of up to four bytes over the bytes where the rules change.
std::vector<std::string> boundary_strings() {
  static constexpr unsigned char kBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                             0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                             0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> out = {""};
  std::size_t from = 0;
  for (int length = 1; length <= 4; ++length) {
    const std::size_t to = out.size();
    for (std::size_t i = from; i < to; ++i) {
      for (unsigned char b : kBytes) out.push_back(out[i] + static_cast<char>(b));
    }
    from = to;
  }
  out.erase(out.begin());
  return out;
}

TEST(Utf8, EachSequenceMatchesTheEncodingsOfEveryCodePoint) {
  for (const std::string& s : boundary_strings()) {
    const char* end = s.data() + s.size();
    const shell::Utf8Sequence want = reference_sequence(s);
    const shell::Utf8Sequence got = shell::utf8_sequence(s.data(), end);
    ASSERT_EQ(got.well_formed, want.well_formed) << ::testing::PrintToString(s);
    ASSERT_EQ(got.length, want.length) << ::testing::PrintToString(s);
    ASSERT_EQ(shell::utf8_sequence_length(s.data(), end), want.well_formed ? want.length : 0)
        << ::testing::PrintToString(s);
  }
}

TEST(Utf8, WholeTextsAreCheckedAndRepairedSequenceBySequence) {
  for (const std::string& s : boundary_strings()) {
    std::string repaired;
    bool well_formed = true;
    for (std::string_view rest = s; !rest.empty();) {
      const shell::Utf8Sequence seq = reference_sequence(rest);
      repaired += seq.well_formed ? std::string(rest.substr(0, seq.length)) : "\xEF\xBF\xBD";
      well_formed = well_formed && seq.well_formed;
      rest.remove_prefix(seq.length);
    }
    ASSERT_EQ(shell::utf8_lossy(s), repaired) << ::testing::PrintToString(s);
    ASSERT_EQ(shell::is_utf8(s), well_formed) << ::testing::PrintToString(s);
  }
  EXPECT_TRUE(shell::is_utf8(""));
  EXPECT_EQ(shell::utf8_lossy(""), "");
}

}  // namespace
