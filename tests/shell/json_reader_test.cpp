// The reader of argument texts. Numbers are checked against glibc's strtod
// in the C locale, which rounds correctly, over generated forms; structure and
// refusals against RapidJSON's own parser wherever that parser is right.
#include "shell/json_reader.hpp"

#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/error/en.h>

namespace {

using rapidjson::Document;
using rapidjson::Value;

std::uint64_t bitsOf(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// ------------------------------------------------------------ the reference

// nullopt: the value rounds beyond the largest double (strtod gives inf).
std::optional<double> correctlyRounded(const std::string& number) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  const double d = strtod_l(number.c_str(), &end, c);
  EXPECT_EQ(end, number.c_str() + number.size()) << number;
  if (std::isinf(d)) return std::nullopt;
  return d;
}

// What the reader makes of one number: the double it holds, or nullopt when
// the text was refused (then as too big, at the number's offset).
std::optional<double> readNumber(const std::string& number) {
  const std::string text = "[" + number + "]";
  Document doc;
  const rapidjson::ParseResult r = shell::read_json(text, doc);
  if (r.IsError()) {
    EXPECT_EQ(r.Code(), rapidjson::kParseErrorNumberTooBig) << number;
    EXPECT_EQ(r.Offset(), 1u) << number;
    return std::nullopt;
  }
  EXPECT_TRUE(doc.IsArray() && doc.Size() == 1 && doc[0].IsNumber()) << number;
  return doc[0].GetDouble();
}

// A whole number that fits 64 bits is held as an integer, and "-0" as 0
// (RapidJSON's model); everything else must match strtod bit for bit.
void expectNearest(const std::string& number) {
  const std::optional<double> want = correctlyRounded(number);
  const std::optional<double> got = readNumber(number);
  ASSERT_EQ(got.has_value(), want.has_value()) << number;
  if (!want) return;
  if (*want == 0 && number.find_first_of(".eE") == std::string::npos) {
    EXPECT_EQ(*got, 0.0) << number;
    return;
  }
  EXPECT_EQ(bitsOf(*got), bitsOf(*want)) << number << ": got " << *got << ", want " << *want;
}

// The exact decimal digits of `v` (long double holds every double and every
// midpoint between two neighbouring doubles exactly): the mantissa's digits
// without trailing zeros, and the decimal exponent of the first one.
struct Decimal {
  std::string digits;
  int exponent;
};

Decimal exactDecimal(long double v) {
  std::vector<char> buf(1300);
  std::snprintf(buf.data(), buf.size(), "%.1150Le", v);
  const std::string s(buf.data());
  const std::size_t e = s.find('e');
  std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, std::atoi(s.c_str() + e + 1)};
}

// Writes the digits d[0..] with the first at 10^exponent in one of four
// layouts: d.ddde±x, ddd e±x (all digits before the point), 0.000ddd e±x,
// and plain without exponent where that stays short.
std::string layout(const Decimal& d, int form) {
  const int n = static_cast<int>(d.digits.size());
  switch (form % 4) {
    case 0: {
      std::string s = d.digits.substr(0, 1);
      if (n > 1) s += "." + d.digits.substr(1);
      return s + "e" + std::to_string(d.exponent);
    }
    case 1:
      return d.digits + "E" + std::to_string(d.exponent - (n - 1));
    case 2:
      return "0.000" + d.digits + (d.exponent + 4 >= 0 ? "e+" : "e") + std::to_string(d.exponent + 4);
    default:
      if (d.exponent >= 0 && d.exponent < 40) {
        if (n <= d.exponent + 1) return d.digits + std::string(static_cast<std::size_t>(d.exponent + 1 - n), '0') + ".0";
        return d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1)) + "." +
               d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
      }
      if (d.exponent < 0 && d.exponent > -40) {
        return "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
      }
      return layout(d, 0);
  }
}

// Just above and just below a decimal (whose last digit is not zero).
Decimal above(Decimal d) {
  d.digits += "0000000000000000000001";
  return d;
}
Decimal below(Decimal d) {
  d.digits.back() = static_cast<char>(d.digits.back() - 1);
  d.digits += "99999999999999999999";
  return d;
}

// The midpoint of a finite double and its upper neighbour (for the largest
// double, where the next value would be 2^1024).
long double midpointAbove(double x) {
  const long double next = x == DBL_MAX ? std::ldexp(1.0L, 1024) : static_cast<long double>(std::nextafter(x, INFINITY));
  return (static_cast<long double>(x) + next) / 2;
}

void expectAroundMidpoint(double x, int form) {
  const Decimal mid = exactDecimal(midpointAbove(x));
  for (const Decimal& d : {mid, above(mid), below(mid)}) {
    const std::string text = layout(d, form);
    expectNearest(text);
    expectNearest("-" + text);
  }
}

TEST(JsonNumbers, IssueFormsAndEdgesMatchCorrectRounding) {
  const std::string forms[] = {
      // Forms that crashed or were misread.
      "0." + std::string(348, '0') + "1",
      std::string(30, '3') + std::string(28, '0') + "1e308",
      "75970485114547670709154495255472863e-359",
      std::string(30, '1') + "e290",
      "0e-300", "0.000e-310", "0e400", "-0e99999999999999999999", "0.0e+99999999999999999999",
      "0E-99999999999999999999", "-0.0", "0.0", "0", "-0",
      // The edges of the double range.
      "1.7976931348623157e308", "-1.7976931348623157e308", "1.7976931348623158e308",
      "1.7976931348623159e308", "1e308", "1e309", "-1e309", "1" + std::string(308, '0'),
      "1" + std::string(309, '0'), "1" + std::string(308, '0') + ".5", "0." + std::string(400, '0') + "1e400",
      "0.1e309", "1e99999999999999999999", "-1e99999999999999999999",
      // Subnormals and the step down to zero.
      "4.9406564584124654e-324", "4.9406564584124654e-325", "2.4703282292062327e-324",
      "2.4703282292062328e-324", "2.2250738585072011e-308", "2.2250738585072014e-308",
      "2.2250738585072012e-308", "1e-320", "-1e-320", "1e-400", "-1e-400", "1e-99999999999999999999",
      "0.9868011474609375", "123456789012345678901234567890e-10",
      // Whole numbers beyond 64 bits are held as floats.
      "18446744073709551616", "-9223372036854775809", "99999999999999999999999",
      "1" + std::string(300, '0'),
  };
  for (const std::string& f : forms) expectNearest(f);
  // The smallest subnormal's neighbourhood, the largest double's and the
  // smallest normal's, in every layout.
  for (int form = 0; form < 4; ++form) {
    expectAroundMidpoint(0.0, form);
    expectAroundMidpoint(std::nextafter(0.0, 1.0), form);
    expectAroundMidpoint(std::nextafter(DBL_MAX, 0.0), form);
    expectAroundMidpoint(DBL_MAX, form);
    expectAroundMidpoint(std::nextafter(DBL_MIN, 0.0), form);
    expectAroundMidpoint(DBL_MIN, form);
  }
}

TEST(JsonNumbers, GeneratedFormsMatchCorrectRounding) {
  std::mt19937_64 rng(20240611);
  auto randomDouble = [&](bool subnormal) {
    for (;;) {
      std::uint64_t bits = rng() & ~(std::uint64_t{1} << 63);
      if (subnormal) bits &= (std::uint64_t{1} << 52) - 1;
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return d;
    }
  };
  auto digits = [&](std::size_t n, bool leadingNonZero) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    if (leadingNonZero && s[0] == '0') s[0] = static_cast<char>('1' + rng() % 9);
    return s;
  };

  for (int i = 0; i < 1500; ++i) {
    // Halfway cases and their neighbours, normal and subnormal.
    const double x = randomDouble(i % 3 == 0);
    expectAroundMidpoint(x, i);
    // The shortest digits and a few more.
    char buf[64];
    std::snprintf(buf, sizeof buf, i % 2 ? "%.17g" : "%.25e", x);
    expectNearest(buf);
  }
  for (int i = 0; i < 3000; ++i) {
    // Long decimals: up to 800 digits, the point anywhere, any exponent from
    // well below the subnormals to well beyond the largest double.
    const std::size_t n = 1 + rng() % (i % 10 == 0 ? 800 : 60);
    std::string intPart = digits(1 + rng() % n, true);
    if (rng() % 4 == 0) intPart = "0";
    std::string text = intPart;
    if (rng() % 2) text += "." + digits(1 + rng() % n, false);
    const int exponent = static_cast<int>(rng() % 1500) - 750;
    if (rng() % 4) text += (rng() % 2 ? "e" : "E") + std::string(exponent >= 0 && rng() % 2 ? "+" : "") + std::to_string(exponent);
    expectNearest(rng() % 2 ? "-" + text : text);
  }
  for (int i = 0; i < 300; ++i) {
    // Zero written every way, with any exponent.
    std::string text = rng() % 2 ? "-0" : "0";
    if (rng() % 2) text += "." + std::string(1 + rng() % 400, '0');
    text += "e" + std::string(rng() % 2 ? "-" : "") + digits(1 + rng() % 30, false);
    expectNearest(text);
  }
}

// ------------------------------------------------------ the document model

// RapidJSON's own parser as the reference where it is right: shallow texts of
// short numbers.
Document oldRead(const std::string& text, rapidjson::ParseResult* result = nullptr) {
  Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
  if (result) *result = rapidjson::ParseResult(doc.GetParseError(), doc.GetErrorOffset());
  return doc;
}

// Same kinds, same number flags, same bits, same strings, same member order.
// Walked with a list instead of recursion: the documents here may be deep.
void expectSameTree(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    ASSERT_EQ(x->GetType(), y->GetType());
    if (x->IsNumber()) {
      ASSERT_EQ(x->IsInt(), y->IsInt());
      ASSERT_EQ(x->IsUint(), y->IsUint());
      ASSERT_EQ(x->IsInt64(), y->IsInt64());
      ASSERT_EQ(x->IsUint64(), y->IsUint64());
      ASSERT_EQ(x->IsDouble(), y->IsDouble());
      ASSERT_EQ(bitsOf(x->GetDouble()), bitsOf(y->GetDouble()));
      if (x->IsUint64()) {
        ASSERT_EQ(x->GetUint64(), y->GetUint64());
      }
      if (x->IsInt64()) {
        ASSERT_EQ(x->GetInt64(), y->GetInt64());
      }
    } else if (x->IsString()) {
      ASSERT_EQ(std::string(x->GetString(), x->GetStringLength()), std::string(y->GetString(), y->GetStringLength()));
    } else if (x->IsArray()) {
      ASSERT_EQ(x->Size(), y->Size());
      for (rapidjson::SizeType i = 0; i < x->Size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->IsObject()) {
      ASSERT_EQ(x->MemberCount(), y->MemberCount());
      for (auto m = x->MemberBegin(), n = y->MemberBegin(); m != x->MemberEnd(); ++m, ++n) {
        ASSERT_EQ(std::string(m->name.GetString(), m->name.GetStringLength()),
                  std::string(n->name.GetString(), n->name.GetStringLength()));
        todo.emplace_back(&m->value, &n->value);
      }
    }
  }
}

TEST(JsonDocument, WellFormedTextsGiveRapidJsonsDocument) {
  const char* texts[] = {
      "{}", "[]", " \t\r\n[ ] ", "null", "true", "false", "\"\"", "0", "-0", "5", "5.0", "-5", "1e2", "1E+2",
      "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "18446744073709551615",
      "[0.5,-0.25,1.5e-7,12345678.875,3.141592653589793,-1e-300,1e300]",
      R"({"req":{"op":"fill","input":{"zone":{"pts":[[0,0],[10,0],[10,10]],"minWidth":1,"thermal":true}}}})",
      R"({"a":1,"a":2,"b":[{"c":null},[],{}],"":"empty key"})",
      R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u4e2d\ud83d\ude00","\u0000x","é中😀",""])",
      "\xef\xbb\xbf{\"a\":[]}",
      "[\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Document doc;
    ASSERT_FALSE(shell::read_json(text, doc).IsError());
    rapidjson::ParseResult old;
    const Document reference = oldRead(text, &old);
    ASSERT_FALSE(old.IsError());
    expectSameTree(doc, reference);
  }

  // The example request of the command-line runner.
  std::FILE* f = std::fopen(TW_SOURCE_DIR "/tools/example-fill.json", "rb");
  ASSERT_NE(f, nullptr);
  std::string example;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) example.append(chunk, n);
  std::fclose(f);
  Document doc;
  ASSERT_FALSE(shell::read_json(example, doc).IsError());
  expectSameTree(doc, oldRead(example));
}

TEST(JsonDocument, ReadsByLengthNotToANul) {
  const std::string buffer = "[12]3";
  Document doc;
  ASSERT_FALSE(shell::read_json(std::string_view(buffer).substr(0, 4), doc).IsError());
  EXPECT_EQ(doc[0].GetInt(), 12);
  const rapidjson::ParseResult cut = shell::read_json(std::string_view(buffer).substr(0, 3), doc);
  EXPECT_EQ(cut.Code(), rapidjson::kParseErrorArrayMissCommaOrSquareBracket);
  EXPECT_EQ(cut.Offset(), 3u);
  EXPECT_EQ(doc[0].GetInt(), 12) << "a refused text leaves the document as it was";
  // A NUL inside a string is a byte of the string when escaped, and the end
  // of nothing otherwise.
  ASSERT_FALSE(shell::read_json(std::string_view("[\"a\\u0000b\"]"), doc).IsError());
  EXPECT_EQ(std::string(doc[0].GetString(), doc[0].GetStringLength()), std::string("a\0b", 3));
}

TEST(JsonDocument, AnyDepthIsReadWithoutRecursion) {
  constexpr std::size_t kDepth = 140'000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');
  std::string mixed;
  for (std::size_t i = 0; i < kDepth / 2; ++i) mixed += "[{\"k\":";
  mixed += "[]";
  for (std::size_t i = 0; i < kDepth / 2; ++i) mixed += "}]";

  for (const std::string* text : {&arrays, &objects, &mixed}) {
    Document doc;
    ASSERT_FALSE(shell::read_json(*text, doc).IsError());
    std::size_t depth = 0;
    for (const Value* v = &doc; v->IsArray() || v->IsObject(); ++depth) {
      if (v->IsArray() ? v->Empty() : v->ObjectEmpty()) break;
      v = v->IsArray() ? &(*v)[0] : &v->MemberBegin()->value;
    }
    EXPECT_EQ(depth, text == &arrays ? kDepth - 1 : kDepth);
  }  // and each deep document is destroyed without recursion

  struct Refusal {
    std::string text;
    rapidjson::ParseErrorCode code;
    std::size_t offset;
  };
  const Refusal refusals[] = {
      {std::string(kDepth, '['), rapidjson::kParseErrorValueInvalid, kDepth},
      {"{\"req\":" + std::string(kDepth, '['), rapidjson::kParseErrorValueInvalid, kDepth + 7},
      {objects.substr(0, 5 * kDepth), rapidjson::kParseErrorValueInvalid, 5 * kDepth},
      {arrays + "]", rapidjson::kParseErrorDocumentRootNotSingular, 2 * kDepth},
      {std::string(kDepth, '[') + std::string(kDepth - 1, ']') + "}", rapidjson::kParseErrorArrayMissCommaOrSquareBracket,
       2 * kDepth - 1},
  };
  for (const Refusal& r : refusals) {
    Document doc;
    const rapidjson::ParseResult result = shell::read_json(r.text, doc);
    EXPECT_EQ(result.Code(), r.code);
    EXPECT_EQ(result.Offset(), r.offset);
  }
}

// -------------------------------------------------------------- refusals

TEST(JsonRefusals, SameCodeAndOffsetAsRapidJsonWhereItWasRight) {
  const char* texts[] = {
      "", " ", "{bad", "{} x", "NaN", "{\"a\":1,}", "'single'", "undefined", "[1,]", "[1 2]", "{\"a\" 1}",
      "{1:2}", "{\"a\":}", "tru", "nul", "falsy", "fals", "-", "-a", "1.", "1.e5", "1e", "1e+", "01", "-01", "[01]",
      "\"abc", "\"a\\x\"", "\"a\\", "\"\\u12G4\"", "\"\\u12", "\"\\ud800\"", "\"\\ud800x\"", "\"\\ud800\\u0041\"",
      "\"\\ud800\\u00\"", "\"a\tb\"", "\"a\nb\"", "[\"a\"", "{\"a\":", "{\"a\"", "{", "[", "]", "}", ",", "[1]]",
      "{}}", "[1,2", "{\"a\":1", "{\"a\":1 \"b\":2}", "+1", ".5", "[.5]", "1.5e", "[1]x", "\"\x01\"",
      "[\"\xff\"]", "[\"\xc0\x80\"]", "[\"\xe0\x80\x80\"]", "[\"a\xc3\"]", "[\"\xf5\x80\x80\x80\"]",
      "[\"\xf0\x80\x80\x80\"]", "\xef\xbb\xbf", "\xef\xbb\xbf{",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Document doc;
    const rapidjson::ParseResult got = shell::read_json(text, doc);
    rapidjson::ParseResult want;
    Document ignored;
    ignored.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(text, std::strlen(text));
    want.Set(ignored.GetParseError(), ignored.GetErrorOffset());
    ASSERT_TRUE(want.IsError());
    EXPECT_EQ(got.Code(), want.Code()) << rapidjson::GetParseError_En(got.Code());
    EXPECT_EQ(got.Offset(), want.Offset());
  }
}

// Texts RapidJSON's parser took and must not have.
TEST(JsonRefusals, TextThatIsNotWellFormedUtf8JsonIsRefused) {
  struct Case {
    std::string text;
    rapidjson::ParseErrorCode code;
    std::size_t offset;
  };
  using std::string_literals::operator""s;
  const Case cases[] = {
      // Lone surrogates, written as escapes or encoded in UTF-8.
      {R"(["\udc00"])", rapidjson::kParseErrorStringUnicodeSurrogateInvalid, 2},
      {R"(["ab\udfff"])", rapidjson::kParseErrorStringUnicodeSurrogateInvalid, 4},
      {R"(["\ud800\udbff"])", rapidjson::kParseErrorStringUnicodeSurrogateInvalid, 2},
      {"[\"\xed\xa0\x80\"]", rapidjson::kParseErrorStringInvalidEncoding, 2},
      {"[\"\xed\xbf\xbf\"]", rapidjson::kParseErrorStringInvalidEncoding, 2},
      // Overlong forms and code points beyond U+10FFFF.
      {"[\"\xc1\xbf\"]", rapidjson::kParseErrorStringInvalidEncoding, 2},
      {"[\"x\xe0\x9f\xbf\"]", rapidjson::kParseErrorStringInvalidEncoding, 3},
      {"[\"\xf0\x8f\xbf\xbf\"]", rapidjson::kParseErrorStringInvalidEncoding, 2},
      {"[\"\xf4\x90\x80\x80\"]", rapidjson::kParseErrorStringInvalidEncoding, 2},
      // A sequence cut short, by the quote or by the end of the text.
      {"[\"\xe4\xb8\"]", rapidjson::kParseErrorStringInvalidEncoding, 2},
      {"[\"\xf0\x9f\x98", rapidjson::kParseErrorStringInvalidEncoding, 2},
      {"[\"\x80\"]", rapidjson::kParseErrorStringInvalidEncoding, 2},
      // Keys are strings too.
      {"{\"\xff\":1}", rapidjson::kParseErrorStringInvalidEncoding, 2},
      // Part of a byte order mark.
      {"\xef\xbb{}", rapidjson::kParseErrorValueInvalid, 0},
      {"\xef{}", rapidjson::kParseErrorValueInvalid, 0},
      // Anything after the value, also behind a NUL byte.
      {"{\"req\":1}\0xx"s, rapidjson::kParseErrorDocumentRootNotSingular, 9},
      {"{}\0"s, rapidjson::kParseErrorDocumentRootNotSingular, 2},
      {"[1\0]"s, rapidjson::kParseErrorArrayMissCommaOrSquareBracket, 2},
      {"\0"s, rapidjson::kParseErrorValueInvalid, 0},
      {"[\"a\0b\"]"s, rapidjson::kParseErrorStringMissQuotationMark, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Document doc;
    const rapidjson::ParseResult got = shell::read_json(c.text, doc);
    EXPECT_EQ(got.Code(), c.code) << rapidjson::GetParseError_En(got.Code());
    EXPECT_EQ(got.Offset(), c.offset);
  }
}

}  // namespace
