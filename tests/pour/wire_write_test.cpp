// Writing pour_fill replies: float texts, whole replies, and the round trip of
// formatFloat through the JSON reader every pour_fill reader uses.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "pour/wire.hpp"

namespace pour {
namespace {

// Quiet NaN and infinity feed the cases that must be written as null, and kInf also gives
// nextafter its upward direction.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ===================== float texts =====================

struct FloatCase {
  std::string name;
  double value;
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const FloatCase& c) { return os << c.name; }

// Each case pairs a double with the exact text formatFloat must give. Whole values keep a trailing
// ".0". A decimal exponent from -5 to 15 is written plainly and any other in exponent form, with
// "+" before positive exponents and no leading zeros. NaN or infinity of either sign becomes null.
// So 1e15 is "1000000000000000.0" but 1e16 is "1e+16", and 1e-5 is "0.00001" but 1e-6 is "1e-6".
std::vector<FloatCase> floatCases() {
  return {
      {"cell_budget", 40000000.0, "40000000.0"},
      {"max_cells", 150000000.0, "150000000.0"},
      {"zero", 0.0, "0.0"},
      {"negative_zero", -0.0, "-0.0"},
      {"one", 1.0, "1.0"},
      {"four", 4.0, "4.0"},
      {"half", 0.5, "0.5"},
      {"whole_nm", 1234.0, "1234.0"},
      {"negative_whole", -1234.0, "-1234.0"},
      {"negative_fraction", -1234.5, "-1234.5"},
      {"point_in_place", 12.34, "12.34"},
      {"small_plain", 0.0015, "0.0015"},
      {"tenth", 0.1, "0.1"},
      {"sum_of_tenths", 0.1 + 0.2, "0.30000000000000004"},
      {"third", 1.0 / 3.0, "0.3333333333333333"},
      {"six_digits_fraction", 123456.789, "123456.789"},
      {"e16", 1e16, "1e+16"},
      {"e16_two_digits", 1.5e16, "1.5e+16"},
      {"e16_negative", -1e16, "-1e+16"},
      {"e15", 1e15, "1000000000000000.0"},
      {"e15_largest_whole", 9999999999999998.0, "9999999999999998.0"},
      {"e15_fraction", 1234567890123456.7, "1234567890123456.8"},
      {"e15_two_and_a_half", 2.5e15, "2500000000000000.0"},
      {"below_2_52_half", 4503599627370495.5, "4503599627370495.5"},
      {"two_to_53", 9007199254740992.0, "9007199254740992.0"},
      {"two_to_53_plus_2", 9007199254740994.0, "9007199254740994.0"},
      {"two_to_63", 9223372036854775808.0, "9.223372036854776e+18"},
      {"e17", 123456789012345680.0, "1.2345678901234568e+17"},
      {"e21", 1e21, "1e+21"},
      {"e100", 1e100, "1e+100"},
      {"e_minus_5", 1e-5, "0.00001"},
      {"e_minus_5_two_digits", 1.5e-5, "0.000015"},
      {"e_minus_5_negative", -5e-5, "-0.00005"},
      {"e_minus_6", 1e-6, "1e-6"},
      {"e_minus_6_digits", 9.99e-6, "9.99e-6"},
      {"e_minus_6_long", 2.0 / 3.0 * 1e-5, "6.666666666666667e-6"},
      {"e_minus_7", 2e-7, "2e-7"},
      {"e_minus_7_negative", -2.5e-7, "-2.5e-7"},
      {"smallest_subnormal", 5e-324, "5e-324"},
      {"smallest_normal", 2.2250738585072014e-308, "2.2250738585072014e-308"},
      {"largest", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"largest_negative", -1.7976931348623157e308, "-1.7976931348623157e+308"},
      {"nan", kNaN, "null"},
      {"negative_nan", -kNaN, "null"},
      {"infinity", kInf, "null"},
      {"negative_infinity", -kInf, "null"},
  };
}

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, IsTheWritingRulesText) {
  EXPECT_EQ(formatFloat(GetParam().value), GetParam().text);
}

// The name generator turns each case's name into the test's suffix, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FloatText, ::testing::ValuesIn(floatCases()),
                         [](const auto& p) { return p.param.name; });

// ---- round trip ----

bool readBack(const std::string& text, double& out) {
  // Parses with the same kJsonParseFlags the readers use and fails on any text that is not one
  // number, such as the null written for NaN.
  rapidjson::Document doc;
  doc.Parse<kJsonParseFlags>(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsNumber()) return false;
  out = doc.GetDouble();
  return true;
}

// The significant digits of a text in exponent or plain form, without leading
// zeros (trailing zeros of a whole value kept out as well).
int significantDigits(const std::string& text) {
  // Digits are gathered up to the 'e', then leading and trailing zeros are dropped: "1.5e+16"
  // gives 2, "0.00001" gives 1, "1234.0" gives 4, and an all-zero text gives 1.
  std::string digits;
  for (char c : text) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  digits = digits.substr(first);
  const auto last = digits.find_last_not_of('0');
  return static_cast<int>(last + 1);
}

void checkRoundTrip(double v) {
  const std::string text = formatFloat(v);
  double back = 0;
  ASSERT_TRUE(readBack(text, back)) << text;
  // Comparing bit patterns rather than values makes -0.0 versus 0.0 a failure.
  ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v))
      << text << " read back as " << formatFloat(back);
  // Shortest: one digit fewer (correctly rounded) no longer reads back. Powers
  // of two are left out: their rounding interval is lopsided.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // For "12.34", n is 4, so "%.2e" prints three digits, "1.23e+01", which must not read back as
  // 12.34.
  const int n = significantDigits(text);
  // The mask keeps the 52 fraction bits; when they are all zero (a power of two, or zero) the
  // check is skipped.
  if (n > 1 && (bits & ((std::uint64_t{1} << 52) - 1)) != 0) {
    char buf[64];
    // Precision n-2 after the point gives n-1 significant digits, one fewer than formatFloat used.
    std::snprintf(buf, sizeof buf, "%.*e", n - 2, v);
    ASSERT_NE(std::strtod(buf, nullptr), v) << text << " is not the shortest: " << buf;
  }
  // Layout: exponent form exactly outside -5 <= e <= 15.
  char sci[64];
  // "%.16e" prints 17 significant digits, enough to name every double exactly, so the exponent
  // after 'e' is v's decimal exponent.
  std::snprintf(sci, sizeof sci, "%.16e", v);
  const int e = std::atoi(std::strchr(sci, 'e') + 1);
  const bool exponentForm = text.find('e') != std::string::npos;
  // The layout check is skipped for zero and for a magnitude exactly equal to 10 to the power e+1.
  if (v != 0 && std::fabs(std::fabs(v) - std::pow(10.0, e + 1)) > 0) {  // not at a rounding edge
    // For example e=15 must give plain text and e=16 exponent form; e=-5 is plain and e=-6
    // exponent form.
    ASSERT_EQ(exponentForm, e < -5 || e > 15) << text;
  }
}

TEST(FloatRoundTrip, RandomBitPatterns) {
  // Fixed seeds make every run draw the same values, so a failure can be replayed.
  std::mt19937_64 rng(20261212);
  for (int i = 0; i < 200000; ++i) {
    // Random 64-bit patterns reach every exponent, subnormals included.
    const double v = std::bit_cast<double>(rng());
    // NaN and infinity are written as null, which readBack rejects, so they are left out.
    if (!std::isfinite(v)) continue;
    checkRoundTrip(v);
    // An ASSERT inside checkRoundTrip only returns from that helper, so the loop stops here after
    // the first fatal failure.
    if (HasFatalFailure()) return;
  }
}

TEST(FloatRoundTrip, RandomCoordinatesAndRatios) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> coord(-1e9, 1e9);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Every integer within ±2^53 is exactly a double, so these test whole values of up to 16 digits.
  std::uniform_int_distribution<std::int64_t> whole(-(std::int64_t{1} << 53), std::int64_t{1} << 53);
  // The exponent range runs past both ends of double, so scaled may overflow to infinity (skipped
  // below) or fall to subnormal or zero.
  std::uniform_int_distribution<int> exp10(-330, 310);
  for (int i = 0; i < 100000; ++i) {
    checkRoundTrip(coord(rng));
    checkRoundTrip(unit(rng));
    checkRoundTrip(static_cast<double>(whole(rng)));
    checkRoundTrip(std::round(coord(rng)));
    const double scaled = unit(rng) * std::pow(10.0, exp10(rng));
    if (std::isfinite(scaled)) checkRoundTrip(scaled);
    if (HasFatalFailure()) return;
  }
}

TEST(FloatRoundTrip, EdgesOfTheLayout) {
  // The range runs across every decade of double; near the low end pow underflows to zero, which
  // still round-trips.
  for (int e = -324; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    // The neighbours just below and above each power of ten probe where the digit count and layout
    // change; the 1.5 and 9.999999999999999 multiples probe inside the decade.
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, kInf), -p, 1.5 * p, 9.999999999999999 * p}) {
      if (!std::isfinite(v)) continue;
      checkRoundTrip(v);
      if (HasFatalFailure()) return;
    }
  }
  // Whole values around 2^53, where adjacent doubles become 2 apart, plus the smallest subnormal,
  // smallest normal, largest and epsilon, each also negated.
  for (double v : {9007199254740991.0, 9007199254740992.0, 9007199254740994.0, 4503599627370496.5,
                   std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon()}) {
    checkRoundTrip(v);
    checkRoundTrip(-v);
  }
}

// ===================== whole replies =====================

struct ReplyCase {
  std::string name;
  std::string text;      // what writeReply gave
  std::string expected;  // the reply text in full
};

std::ostream& operator<<(std::ostream& os, const ReplyCase& c) { return os << c.name; }

// Moves each argument into the matching FillPoly field so the cases can be built in one
// expression.
FillPoly poly(Ring outer, std::vector<Ring> holes, double area, std::vector<std::string> touches,
              std::array<double, 4> box) {
  FillPoly p;
  p.outer = std::move(outer);
  p.holes = std::move(holes);
  p.area = area;
  p.touches = std::move(touches);
  p.box = box;
  return p;
}

std::vector<ReplyCase> replyCases() {
  std::vector<ReplyCase> cases;
  // Key order is fixed; threads is written as an integer, with no ".0", while the two double
  // fields keep it.
  cases.push_back({"limits_7_threads", writeReply(PourLimits{kCellBudget, kMaxCells, 7}),
                   R"({"cellBudget":40000000.0,"maxCells":150000000.0,"threads":7})"});
  cases.push_back({"limits_defaults", writeReply(PourLimits{}),
                   R"({"cellBudget":40000000.0,"maxCells":150000000.0,"threads":0})"});
  // The 64-bit maximum thread count is written in full, and -0.0 keeps its sign.
  cases.push_back({"limits_u64_max", writeReply(PourLimits{0.5, -0.0, 18446744073709551615u}),
                   R"({"cellBudget":0.5,"maxCells":-0.0,"threads":18446744073709551615})"});
  // Empty containers give [] and zero fields give 0 or 0.0 by type.
  cases.push_back({"empty_fill", writeReply(FillOutput{}),
                   R"({"polys":[],"islands":0,"step":0.0,"cells":0.0,"area":0.0,"spokes":0})"});

  FillOutput one;
  one.polys.push_back(poly({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}},
                           {{{100, 100}, {100, 200}, {200, 200}}, {{300, 300}, {300, 400}, {400, 400}}},
                           990000.0, {"P1.1", "U3.7"}, {0, 0, 1000, 1000}));
  // islands and spokes are integers and step, cells and area are doubles, so 50000 is written
  // "50000.0" but 2 stays "2".
  one.islands = 2;
  one.step = 50000;
  one.cells = 1234567;
  one.area = 990000;
  one.spokes = 4;
  cases.push_back(
      {"fill_with_holes", writeReply(one),
       R"({"polys":[{"outer":[[0.0,0.0],[1000.0,0.0],[1000.0,1000.0],[0.0,1000.0]],)"
       R"("holes":[[[100.0,100.0],[100.0,200.0],[200.0,200.0]],[[300.0,300.0],[300.0,400.0],[400.0,400.0]]],)"
       R"("area":990000.0,"touches":["P1.1","U3.7"],"box":[0.0,0.0,1000.0,1000.0]}],)"
       R"("islands":2,"step":50000.0,"cells":1234567.0,"area":990000.0,"spokes":4})"});

  FillOutput two;
  two.polys.push_back(poly({{-5, 2.5}}, {}, 0.25, {}, {-5, 2.5, -5, 2.5}));
  // An empty outer gives [], a hole list with one empty ring gives [[]], and an empty id is
  // written as "".
  two.polys.push_back(poly({}, {{}}, -0.0, {""}, {1e16, 2e-7, -1e-6, 1e-5}));
  // The 32-bit maximum is written as a plain integer.
  two.islands = 4294967295u;
  two.spokes = 4294967295u;
  two.step = 12.34;
  two.cells = 1.5e16;
  two.area = 0.0015;
  cases.push_back({"fill_two_polys_empty_rings", writeReply(two),
                   R"({"polys":[{"outer":[[-5.0,2.5]],"holes":[],"area":0.25,"touches":[],)"
                   R"("box":[-5.0,2.5,-5.0,2.5]},{"outer":[],"holes":[[]],"area":-0.0,"touches":[""],)"
                   R"("box":[1e+16,2e-7,-1e-6,0.00001]}],"islands":4294967295,"step":12.34,)"
                   R"("cells":1.5e+16,"area":0.0015,"spokes":4294967295})"});

  FillOutput escapes;
  // The id is built in pieces because a NUL in a literal would end it; std::string(1, '\0') puts
  // one inside.
  escapes.polys.push_back(poly({{1, 2}}, {}, 1,
                               {std::string("q\"b\\s/") + "\b\t\n\f\r" + std::string(1, '\0') +
                                    "\x01\x1f\x7f" + "\xED\x95\x9C",
                                "plain"},
                               {1, 2, 1, 2}));
  cases.push_back({"touches_escapes", writeReply(escapes),
                   std::string(R"({"polys":[{"outer":[[1.0,2.0]],"holes":[],"area":1.0,"touches":[)") +
                       R"("q\"b\\s/\b\t\n\f\r\u0000\u0001\u001f)" + "\x7f\xED\x95\x9C" +
                       R"(","plain"],"box":[1.0,2.0,1.0,2.0]}],"islands":0,"step":0.0,"cells":0.0,)"
                       R"("area":0.0,"spokes":0})"});

  FillOutput nonFinite;
  // NaN or infinity in a point, hole, area, box or top-level field is written as null in place;
  // finite neighbours such as 3.0 and 4.0 are unaffected.
  nonFinite.polys.push_back(poly({{kNaN, kInf}}, {{{-kInf, 3}}}, kNaN, {}, {kNaN, -kInf, kInf, 4}));
  nonFinite.step = kInf;
  nonFinite.cells = -kInf;
  nonFinite.area = kNaN;
  cases.push_back({"non_finite_is_null", writeReply(nonFinite),
                   R"({"polys":[{"outer":[[null,null]],"holes":[[[null,3.0]]],"area":null,"touches":[],)"
                   R"("box":[null,null,null,4.0]}],"islands":0,"step":null,"cells":null,"area":null,"spokes":0})"});
  return cases;
}

class WholeReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(WholeReply, IsTheFullText) { EXPECT_EQ(GetParam().text, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, WholeReply, ::testing::ValuesIn(replyCases()),
                         [](const auto& p) { return p.param.name; });

// The longest texts of every part: the bound the writer sizes its string by
// must hold them.
TEST(WholeReply, LongestTextsFitAndReadBack) {
  // Both values print as 24 characters: the first in exponent form with 17 digits and a
  // three-digit exponent, the second plainly, since its exponent is -5, with 17 digits after four
  // zeros.
  const double longest = -1.2345678901234567e-308;
  const double longestPlain = -0.000012345678901234567;
  FillOutput out;
  out.islands = 4294967295u;
  out.spokes = 4294967295u;
  out.step = longest;
  out.cells = longestPlain;
  out.area = longest;
  // For poly i the ring has i*7 points and the first id has i*13 bytes of 0x01, each written as a
  // six-character escape; for i=49 that is 343 points and 637 bytes.
  for (int i = 0; i < 50; ++i) {
    Ring ring(static_cast<std::size_t>(i * 7), Point{longest, longestPlain});
    // The hole list repeats the ring twice around an empty one, and a second, empty id is added.
    out.polys.push_back(poly(ring, {ring, {}, ring}, longest, {std::string(static_cast<std::size_t>(i * 13), '\x01'), ""},
                             {longest, longestPlain, longest, longestPlain}));
  }
  const std::string text = writeReply(out);
  rapidjson::Document doc;
  doc.Parse<kJsonParseFlags>(text.c_str(), text.size());
  ASSERT_FALSE(doc.HasParseError());
  ASSERT_TRUE(doc["polys"].IsArray());
  ASSERT_EQ(doc["polys"].Size(), 50u);
  const auto& last = doc["polys"][49];
  EXPECT_EQ(last["outer"].Size(), 343u);
  EXPECT_EQ(last["outer"][0][0].GetDouble(), longest);
  EXPECT_EQ(last["outer"][0][1].GetDouble(), longestPlain);
  EXPECT_EQ(last["touches"][0].GetStringLength(), 637u);
  EXPECT_EQ(doc["spokes"].GetUint(), 4294967295u);
  EXPECT_EQ(formatFloat(longest).size(), 24u);
  EXPECT_EQ(formatFloat(longestPlain).size(), 24u);
}

// The writer sizes its text once, from bounds of every part; they must hold
// what is written and stay close to it, so a long id or a large fill does not
// reserve (and clear) several times the reply.
TEST(WholeReply, ReservesAboutWhatItWrites) {
  struct Case {
    const char* name;
    FillOutput out;
    double slack;  // allowed capacity over size, as a share of the size
  };
  // Builds a fill whose only variable part is one id, so the id's escaped length dominates the
  // reply.
  const auto withTouch = [](std::string id) {
    FillOutput out;
    out.polys.push_back(poly({{1, 2}}, {}, 1, {std::move(id)}, {1, 2, 1, 2}));
    return out;
  };
  const auto withRing = [](const std::vector<double>& values) {
    Ring ring;
    // Point i takes values[i % n] and values[(i + 1) % n], cycling through every value as both x
    // and y; the same ring is also the one hole, giving 40,000 points.
    for (std::size_t i = 0; i < 20'000; ++i) ring.push_back({values[i % values.size()], values[(i + 1) % values.size()]});
    FillOutput out;
    out.polys.push_back(poly(ring, {ring}, 1, {}, {1, 2, 3, 4}));
    return out;
  };
  // Whole values from 1 to 16 digits, both signed zeros and ±(2^53-1), so text lengths vary.
  const std::vector<double> whole = {0.0,  -0.0, 7, -7, 10, 99, 100, 123456789, -987654321, 999999999999999,
                                     1e15, -1e15, 9007199254740991.0, -9007199254740991.0};
  // With slack 0.001 a reply of 1,048,700 characters may reserve at most about 1,049,749 (0.1%
  // more plus 512); slack 2.0 allows three times the size plus 512.
  const Case cases[] = {
      {"plain id of 1 MB", withTouch(std::string(1 << 20, 'a')), 0.001},
      {"id of control characters", withTouch(std::string(1 << 16, '\x01')), 0.001},
      {"id of quotes and tabs", withTouch(std::string(1 << 16, '"') + std::string(1 << 16, '\t')), 0.001},
      {"whole-nm rings", withRing(whole), 0.001},
      // A fill never writes these (its points are whole nm); they get the
      // longest text's room each, which for short texts is a few times more.
      {"fractional rings", withRing({0.5, -1234.25, 1e-7, 3.0000000000000004, 1e300}), 2.0},
  };
  for (const Case& c : cases) {
    const std::string text = writeReply(c.out);
    rapidjson::Document doc;
    doc.Parse<kJsonParseFlags>(text.c_str(), text.size());
    EXPECT_FALSE(doc.HasParseError()) << c.name;
    // The fixed 512 covers the keys and brackets, whose share is large when the reply is small.
    EXPECT_LE(static_cast<double>(text.capacity()), static_cast<double>(text.size()) * (1 + c.slack) + 512)
        << c.name;
  }
}

// A reply read back by the JSON reader gives the same numbers.
TEST(WholeReply, ReadsBackToTheSameValues) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> d(-1e9, 1e9);
  FillOutput out;
  for (int i = 0; i < 20; ++i) {
    Ring outer;
    // Coordinates are rounded to whole values as a fill's are, while area and box stay fractional.
    for (int k = 0; k < 50; ++k) outer.push_back({std::round(d(rng)), std::round(d(rng))});
    // The outer ring is reused as hole 0, so the hole's y values are checked against the outer's
    // below.
    out.polys.push_back(poly(outer, {outer}, d(rng), {std::string(1, static_cast<char>('a' + i))}, {d(rng), d(rng), d(rng), d(rng)}));
  }
  out.area = d(rng);
  const std::string text = writeReply(out);
  rapidjson::Document doc;
  doc.Parse<kJsonParseFlags>(text.c_str(), text.size());
  ASSERT_FALSE(doc.HasParseError());
  for (rapidjson::SizeType i = 0; i < 20; ++i) {
    const auto& p = doc["polys"][i];
    const FillPoly& q = out.polys[i];
    for (rapidjson::SizeType k = 0; k < 50; ++k) {
      EXPECT_EQ(p["outer"][k][0].GetDouble(), q.outer[k].x);
      // Only x of the outer ring and y of the hole are compared, which covers both coordinates of
      // each point.
      EXPECT_EQ(p["holes"][0][k][1].GetDouble(), q.outer[k].y);
    }
    EXPECT_EQ(p["area"].GetDouble(), q.area);
    for (rapidjson::SizeType k = 0; k < 4; ++k) EXPECT_EQ(p["box"][k].GetDouble(), q.box[k]);
  }
  EXPECT_EQ(doc["area"].GetDouble(), out.area);
}

}  // namespace
}  // namespace pour
