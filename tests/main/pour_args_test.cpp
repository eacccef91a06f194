// Argument texts of pour_fill through the runner's path, the shell's body
// parse and then decodePourReq: hostile texts that the parse must take (deep
// nesting, odd numbers, any Unicode) end in the decoder's own texts or in a
// request, never in a crash. Regression cases of the fuzz target
// (tests/fuzz) belong here.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "pour/wire.hpp"
#include "shell/ipc.hpp"

namespace {

const std::string W = "invalid args `req` for command `pour_fill`: ";

pour::Result<pour::PourReq> throughRunner(const std::string& text) {
  shell::ParsedArgs parsed = shell::parse_ipc_body("pour_fill", false, text);
  if (!parsed.args) return pour::Result<pour::PourReq>::fail("not JSON: " + parsed.error);
  return pour::decodePourReq(*std::get<shell::JsonArgs>(*parsed.args));
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A Fill request whose `clearance`, `edge` and `same` id are given as text.
std::string fill(const std::string& clearance, const std::string& edge, const std::string& id) {
  return R"({"req":{"op":"fill","input":{"zone":{"pts":[[0,0],[1000000,0],[0,1000000]],"minWidth":1000,)"
         R"("thermal":false,"spokes":0,"spokeW":0},"board":{"w":2000000,"h":2000000,"r":0},"clearance":)" +
         clearance + R"(,"edge":)" + edge + R"(,"step":10000,"others":[],"relief":[],"same":[{"id":)" + id +
         R"(,"sh":{"t":"cap","ax":0,"ay":0,"bx":1,"by":1,"r":5}}],"spokePads":[]}}})";
}

TEST(PourArgs, DeepNestingEndsInTheDecodersTexts) {
  constexpr std::size_t kDepth = 140'000;
  const std::string deepArray = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string deepObject = repeat(R"({"a":)", kDepth) + "1" + std::string(kDepth, '}');
  struct Case {
    std::string text;
    std::string error;  // empty: a Limits request
  };
  const Case cases[] = {
      {R"({"req":)" + deepArray + "}", W + "invalid type: sequence, expected variant identifier"},
      {R"({"req":[)" + deepObject + "]}", W + "invalid type: map, expected variant identifier"},
      {R"({"req":)" + deepObject + "}", W + "missing field `op`"},
      // input, zone, pts and a point in their array forms, then a number.
      {R"({"req":{"op":"fill","input":)" + deepArray + "}}", W + "invalid type: sequence, expected f64"},
      {R"({"req":{"op":"fill","input":[)" + deepObject + "]}}", W + "missing field `pts`"},
      {R"({"req":{"op":"fill","input":{"zone":{"pts":[)" + deepArray + "]}}}}",
       W + "invalid type: sequence, expected f64"},
      {R"({"req":{"op":"limits","skipped":)" + deepObject + "}," + R"("also":)" + deepArray + "}", ""},
      {R"({"x":)" + deepArray + R"(,"req":["limits"]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const pour::Result<pour::PourReq> got = throughRunner(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(std::holds_alternative<pour::Limits>(got.value()));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(PourArgs, OddNumbersAndStringsReachTheRequestExactly) {
  struct Case {
    std::string clearance, edge, id;
    double wantClearance, wantEdge;
    std::string wantId;
  };
  const Case cases[] = {
      {"0e400", "-0e99999999999999999999", R"("\ud83d\ude00")", 0.0, -0.0, "\xf0\x9f\x98\x80"},
      {"0." + std::string(348, '0') + "1", "75970485114547670709154495255472863e-359", R"("a\u0000b")", 0.0, 0.0,
       std::string("a\0b", 3)},
      {"4.9406564584124654e-324", "2.4703282292062328e-324", R"("é한")", 4.9406564584124654e-324,
       4.9406564584124654e-324, "é한"},
      {"18446744073709551616", "1.7976931348623157e308", R"("\"\\")", 18446744073709551616.0, 1.7976931348623157e308,
       "\"\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clearance + " " + c.edge);
    const pour::Result<pour::PourReq> got = throughRunner(fill(c.clearance, c.edge, c.id));
    ASSERT_TRUE(got.ok()) << got.error();
    const pour::Input& in = std::get<pour::Fill>(got.value()).input;
    EXPECT_EQ(std::memcmp(&in.clearance, &c.wantClearance, sizeof(double)), 0) << in.clearance;
    EXPECT_EQ(std::memcmp(&in.edge, &c.wantEdge, sizeof(double)), 0) << in.edge;
    ASSERT_EQ(in.same.size(), 1u);
    EXPECT_EQ(in.same[0].id, c.wantId);
  }
  // A whole number stays a whole number, as far as 64 bits reach.
  const std::string spokes = R"({"req":{"op":"fill","input":{"zone":{"spokes":)";
  EXPECT_EQ(throughRunner(spokes + "18446744073709551615}}}}").error(),
            W + "invalid value: integer `18446744073709551615`, expected u32");
  EXPECT_EQ(throughRunner(spokes + "-9223372036854775808}}}}").error(),
            W + "invalid value: integer `-9223372036854775808`, expected u32");
  EXPECT_EQ(throughRunner(spokes + "18446744073709551616}}}}").error(),
            W + "invalid type: floating point `1.8446744073709552e+19`, expected u32");
  EXPECT_EQ(throughRunner(spokes + "0e400}}}}").error(), W + "invalid type: floating point `0.0`, expected u32");
}

}  // namespace
