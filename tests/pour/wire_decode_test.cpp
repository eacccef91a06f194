// Decoding pour_fill arguments: every refusal text in full, and the values of
// successful decodes. Arguments are parsed as the shell parses them
// (rapidjson::Document::Parse<pour::kJsonParseFlags>).
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "pour/wire.hpp"

namespace pour {
namespace {

// Prefix shared by every refusal about the value of req. Table entries append the specific reason
// to it and compare the whole string, so a change to this wording changes every expected text at
// once.
const std::string W = "invalid args `req` for command `pour_fill`: ";
// Expected whenever the arguments are not an object holding a key spelled exactly req. The table
// maps an empty object, an array, null, a string, a number, the key Req and a req nested one level
// down all to this text, which carries no W prefix.
const std::string kMissingReq = "command pour_fill missing required key req";

// Parses the fixture with the shell's flags and passes the whole document to decodePourReq, so the
// decoder itself must find req. A fixture that fails to parse is flagged as a test failure, but
// decoding still runs and its result is returned.
Result<PourReq> decodeText(const std::string& json) {
  rapidjson::Document doc;
  // The length overload bounds the parse to json.size() characters.
  doc.Parse<kJsonParseFlags>(json.c_str(), json.size());
  if (doc.HasParseError()) ADD_FAILURE() << "test JSON does not parse: " << json;
  return decodePourReq(doc);
}

// ---- JSON builders: fields in declaration order; an override replaces a
// field's value text, an empty override drops the field ----

using Overrides = std::vector<std::pair<std::string, std::string>>;

// Builds compact JSON object text. Each default field comes in its listed order, with an override
// replacing its value text, followed by any override keys that are not defaults. Keys are quoted
// unescaped and values are pasted in as raw JSON, so a value may be any JSON text, valid for the
// field or not. Example: defaults a:1, b:2 with overrides b:"", c:3 gives {"a":1,"c":3}, because b
// is dropped by its empty value and c is appended last.
std::string object(const Overrides& defaults, const Overrides& overrides) {
  std::string out = "{";
  bool first = true;
  // Skips empty values, which is how an override of "" removes a field. It writes a comma only
  // after some field was already written, so dropping the first field leaves no leading comma.
  auto add = [&](const std::string& k, const std::string& v) {
    if (v.empty()) return;
    if (!first) out += ",";
    first = false;
    out += "\"" + k + "\":" + v;
  };
  for (const auto& [k, v] : defaults) {
    std::string value = v;
    // Scans every override without stopping, so if one key is overridden twice the later value is
    // used.
    for (const auto& [ok, ov] : overrides) {
      if (ok == k) value = ov;
    }
    add(k, value);
  }
  // Appends unknown keys after all defaults, in override order; this is how cases get keys that
  // are not fields, such as Zone. Since a known key is only ever written once, a repeated key has
  // to be written into the text directly, as the last_value_wins cases do.
  for (const auto& [ok, ov] : overrides) {  // keys that are not fields
    bool known = false;
    for (const auto& [k, v] : defaults) known = known || k == ok;
    if (!known) add(ok, ov);
  }
  return out + "}";
}

const char* kCapJson = R"({"t":"cap","ax":1,"ay":2,"bx":3,"by":4,"r":5})";
// The t tag comes first here, but the tables show it is read wherever it stands among the keys.
const char* kRectJson = R"({"t":"rect","cx":1,"cy":2,"hw":3,"hh":4,"c":0.5,"s":-0.25})";

// Default zone with fields in declaration order: pts, minWidth, thermal, spokes, spokeW. The array
// form of ZoneIn takes its five elements in this same order, as zone_array shows.
std::string zone(const Overrides& o = {}) {
  return object({{"pts", "[[0,0],[1000,0],[1000,1000]]"},
                 {"minWidth", "100"},
                 {"thermal", "true"},
                 {"spokes", "4"},
                 {"spokeW", "200"}},
                o);
}
// Default board w, h, r; its array form is [w,h,r].
std::string board(const Overrides& o = {}) {
  return object({{"w", "100000"}, {"h", "80000"}, {"r", "500"}}, o);
}
// Default Input with all nine fields in declaration order, the order the nine-element array form
// uses. Each list holds one element: a Carve with sh and c, a bare Rect, a SameItem with id and
// sh, and a SpokePad with x, y, w, h. The zone and board values are the default builders' texts,
// so overriding zone or board replaces the whole nested object.
std::string input(const Overrides& o = {}) {
  return object({{"zone", zone()},
                 {"board", board()},
                 {"clearance", "200"},
                 {"edge", "300"},
                 {"step", "50"},
                 {"others", std::string("[{\"sh\":") + kCapJson + ",\"c\":6}]"},
                 {"relief", std::string("[") + kRectJson + "]"},
                 {"same", std::string("[{\"id\":\"a\",\"sh\":") + kCapJson + "}]"},
                 {"spokePads", R"([{"x":1,"y":2,"w":3,"h":4}])"}},
                o);
}
// Wraps an Input text, valid or not, as the arguments of a fill request:
// {"req":{"op":"fill","input":...}}.
std::string fill(const std::string& inputJson) {
  return R"({"req":{"op":"fill","input":)" + inputJson + "}}";
}
std::string fillWith(const Overrides& o) { return fill(input(o)); }
// Rebuilds the zone with its own overrides and puts it in place of the default zone, leaving every
// other Input field at its default; fillBoard does the same for the board.
std::string fillZone(const Overrides& o) { return fillWith({{"zone", zone(o)}}); }
std::string fillBoard(const Overrides& o) { return fillWith({{"board", board(o)}}); }
// Wraps any text as the value of req, for cases that test PourReq itself.
std::string req(const std::string& reqJson) { return R"({"req":)" + reqJson + "}"; }
// One element in each list.
std::string others(const std::string& e) { return fillWith({{"others", "[" + e + "]"}}); }
// Each of these replaces one list with a list of exactly one element e. A refusal then comes from
// that element, while the other lists keep their valid defaults.
std::string relief(const std::string& e) { return fillWith({{"relief", "[" + e + "]"}}); }
std::string same(const std::string& e) { return fillWith({{"same", "[" + e + "]"}}); }
std::string pads(const std::string& e) { return fillWith({{"spokePads", "[" + e + "]"}}); }
// Replaces only zone.pts with the given list text.
std::string pts(const std::string& list) { return fillZone({{"pts", list}}); }

// The decoded value of input() with no overrides. Every Fill{base} success compares against it, so
// any change to a default in zone, board, input or the shape texts needs the same change here.
Input expectedInput() {
  Input in;
  // The same three points as the default pts text, each an x, y pair.
  in.zone.pts = {{0, 0}, {1000, 0}, {1000, 1000}};
  in.zone.minWidth = 100;
  in.zone.thermal = true;
  in.zone.spokes = 4;
  in.zone.spokeW = 200;
  // Brace order is w, h, r, matching the board text.
  in.board = {100000, 80000, 500};
  in.clearance = 200;
  in.edge = 300;
  in.step = 50;
  // Carve holds the shape first and c second, both here and in the [shape, c] array form.
  in.others = {Carve{Cap{1, 2, 3, 4, 5}, 6}};
  in.relief = {Rect{1, 2, 3, 4, 0.5, -0.25}};
  // SameItem is id then shape, as in its array form ["a", cap].
  in.same = {SameItem{"a", Cap{1, 2, 3, 4, 5}}};
  in.spokePads = {SpokePad{1, 2, 3, 4}};
  return in;
}

// ===================== refusals =====================

struct Refusal {
  // Used as the gtest instance name, so it must be unique in the table and use only letters,
  // digits and underscores.
  std::string name;
  // The whole argument object text given to decodeText, not only the value of req.
  std::string json;
  // The complete expected error, compared in full. Found values print as the table shows: integers
  // as written, and floats with a point or an exponent. For example, 4e0 gives `4.0`, 1E2 gives
  // `100.0`, 1e300 gives `1e+300` and -0.000002 gives `-2e-6`, while -0.00002 stays plain. Strings
  // appear in double quotes with escapes, and arrays and objects appear only as sequence and map.
  std::string text;
};

// Prints only the name, so gtest shows the case name for a parameter instead of its long JSON.
std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.name; }

// Array forms are refused by length in two ways. Too few elements gives 'invalid length N,
// expected struct X with K elements' (points say 'an array of length 2'), and too many gives
// 'invalid length N, expected K elements in sequence'. A bad element within the first K is
// reported ahead of the length error, and a surplus element is not decoded at all. Numbers beyond
// the 64-bit integer range, such as 18446744073709551616, are refused as floating point.
std::vector<Refusal> refusals() {
  // Spliced in wherever a case needs a valid shape, so that the refusal comes from another part.
  const std::string cap = kCapJson;
  // Where two values are bad, the table pins which one is reported, and position in the text does
  // not decide it: input_board_before_zone reports board, which follows zone, while
  // zone_pts_before_spokeW reports pts, which precedes spokeW. A type error is reported over a
  // missing field, and a missing field is reported for the first absent one in declaration order.
  // The tag of PourReq or Shape is checked before any field, and with a repeated key the last
  // value counts.
  return {
      // -- the argument object --
      {"args_empty_object", "{}", kMissingReq},
      {"args_array", R"([{"req":{"op":"limits"}}])", kMissingReq},
      {"args_null", "null", kMissingReq},
      {"args_string", R"("req")", kMissingReq},
      {"args_number", "5", kMissingReq},
      {"args_key_case", R"({"Req":{"op":"limits"}})", kMissingReq},
      {"args_req_nested_only", R"({"x":{"req":{"op":"limits"}}})", kMissingReq},
      {"args_req_last_value_wins", R"({"req":{"op":"limits"},"req":5})",
       W + "invalid type: integer `5`, expected internally tagged enum PourReq"},

      // -- PourReq --
      {"req_null", req("null"), W + "invalid type: null, expected internally tagged enum PourReq"},
      {"req_integer", req("5"), W + "invalid type: integer `5`, expected internally tagged enum PourReq"},
      {"req_negative", req("-5"),
       W + "invalid type: integer `-5`, expected internally tagged enum PourReq"},
      {"req_float", req("4.0"),
       W + "invalid type: floating point `4.0`, expected internally tagged enum PourReq"},
      {"req_true", req("true"),
       W + "invalid type: boolean `true`, expected internally tagged enum PourReq"},
      {"req_false", req("false"),
       W + "invalid type: boolean `false`, expected internally tagged enum PourReq"},
      {"req_string", req(R"("limits")"),
       W + "invalid type: string \"limits\", expected internally tagged enum PourReq"},
      {"req_empty_object", req("{}"), W + "missing field `op`"},
      {"req_empty_array", req("[]"), W + "missing field `op`"},
      {"req_no_op_but_input", req(R"({"input":5})"), W + "missing field `op`"},
      {"req_op_key_case", req(R"({"Op":"limits"})"), W + "missing field `op`"},
      {"op_Fill", req(R"({"op":"Fill"})"),
       W + "unknown variant `Fill`, expected `limits` or `fill`"},
      {"op_LIMITS", req(R"({"op":"LIMITS"})"),
       W + "unknown variant `LIMITS`, expected `limits` or `fill`"},
      {"op_empty_string", req(R"({"op":""})"), W + "unknown variant ``, expected `limits` or `fill`"},
      {"op_raw_in_unknown_variant", req(R"({"op":"a\"b\\c"})"),
       W + "unknown variant `a\"b\\c`, expected `limits` or `fill`"},
      {"op_integer_1", req(R"({"op":1})"), W + "invalid type: integer `1`, expected variant identifier"},
      {"op_integer_0", req(R"({"op":0})"), W + "invalid type: integer `0`, expected variant identifier"},
      {"op_negative", req(R"({"op":-1})"), W + "invalid type: integer `-1`, expected variant identifier"},
      {"op_float", req(R"({"op":0.5})"),
       W + "invalid type: floating point `0.5`, expected variant identifier"},
      {"op_null", req(R"({"op":null})"), W + "invalid type: null, expected variant identifier"},
      {"op_bool", req(R"({"op":false})"),
       W + "invalid type: boolean `false`, expected variant identifier"},
      {"op_array", req(R"({"op":["fill"]})"), W + "invalid type: sequence, expected variant identifier"},
      {"op_object", req(R"({"op":{}})"), W + "invalid type: map, expected variant identifier"},
      {"op_last_value_wins", req(R"({"op":"limits","op":"nope"})"),
       W + "unknown variant `nope`, expected `limits` or `fill`"},
      // The tag is checked before any field, wherever it stands.
      {"tag_before_fields", req(R"({"input":5,"op":"nope"})"),
       W + "unknown variant `nope`, expected `limits` or `fill`"},
      {"fill_no_input", req(R"({"op":"fill"})"), W + "missing field `input`"},
      {"fill_input_key_case", req(R"({"op":"fill","Input":{}})"), W + "missing field `input`"},
      {"fill_input_null", req(R"({"op":"fill","input":null})"),
       W + "invalid type: null, expected struct Input"},
      {"fill_input_string", req(R"({"op":"fill","input":"x"})"),
       W + "invalid type: string \"x\", expected struct Input"},
      {"fill_input_float", req(R"({"op":"fill","input":1.5})"),
       W + "invalid type: floating point `1.5`, expected struct Input"},
      {"fill_input_bool", req(R"({"op":"fill","input":true})"),
       W + "invalid type: boolean `true`, expected struct Input"},
      // Array form of PourReq.
      {"array_tag_integer", req("[1]"), W + "invalid type: integer `1`, expected variant identifier"},
      {"array_tag_null", req("[null]"), W + "invalid type: null, expected variant identifier"},
      {"array_tag_unknown", req(R"(["Limits"])"),
       W + "unknown variant `Limits`, expected `limits` or `fill`"},
      {"array_limits_plus_one", req(R"(["limits",{"x":1}])"),
       W + "invalid length 1, expected 0 elements in sequence"},
      {"array_limits_plus_two", req(R"(["limits",1,2])"),
       W + "invalid length 2, expected 0 elements in sequence"},
      {"array_fill_alone", req(R"(["fill"])"),
       W + "invalid length 0, expected struct variant PourReq::Fill with 1 element"},
      {"array_fill_surplus", req(R"(["fill",)" + input() + ",1]"),
       W + "invalid length 2, expected 1 element in sequence"},
      {"array_fill_surplus_two", req(R"(["fill",)" + input() + ",1,2]"),
       W + "invalid length 3, expected 1 element in sequence"},
      {"array_fill_element_before_surplus", req(R"(["fill",5,1])"),
       W + "invalid type: integer `5`, expected struct Input"},
      {"array_fill_surplus_not_decoded", req(R"(["fill",)" + input() + ",{\"zone\":5}]"),
       W + "invalid length 2, expected 1 element in sequence"},

      // -- Input --
      {"input_empty", fill("{}"), W + "missing field `zone`"},
      {"input_no_zone_no_board", fillWith({{"zone", ""}, {"board", ""}}), W + "missing field `zone`"},
      {"input_no_board", fillWith({{"board", ""}}), W + "missing field `board`"},
      {"input_no_spokePads", fillWith({{"spokePads", ""}}), W + "missing field `spokePads`"},
      {"input_missing_after_present_errors", fillWith({{"zone", ""}, {"step", "null"}}),
       W + "invalid type: null, expected f64"},
      {"input_board_before_zone", fillWith({{"board", "5"}, {"zone", "5"}}),
       W + "invalid type: integer `5`, expected struct Board"},
      {"input_clearance_before_zone", fillWith({{"zone", "5"}, {"clearance", R"("x")"}}),
       W + "invalid type: string \"x\", expected f64"},
      {"input_spokePads_before_step", fillWith({{"step", "null"}, {"spokePads", "5"}}),
       W + "invalid type: integer `5`, expected a sequence"},
      {"input_step_before_zone", fillWith({{"zone", "5"}, {"step", "[]"}}),
       W + "invalid type: sequence, expected f64"},
      {"input_edge_map", fillWith({{"edge", "{}"}}), W + "invalid type: map, expected f64"},
      {"input_key_case", fillWith({{"Zone", zone()}, {"zone", ""}}), W + "missing field `zone`"},
      {"input_last_value_wins", fill(R"({"edge":1,"edge":"x"})"),
       W + "invalid type: string \"x\", expected f64"},
      {"input_array_short", fill("[" + zone() + "," + board() + ",1,2,3,[],[],[]]"),
       W + "invalid length 8, expected struct Input with 9 elements"},
      {"input_array_empty", fill("[]"), W + "invalid length 0, expected struct Input with 9 elements"},
      {"input_array_long", fill("[" + zone() + "," + board() + ",1,2,3,[],[],[],[],0]"),
       W + "invalid length 10, expected 9 elements in sequence"},
      {"input_array_element_error", fill("[" + zone() + ",true,1,2,3,[],[],[],[]]"),
       W + "invalid type: boolean `true`, expected struct Board"},
      {"input_array_declaration_order", fill("[5," + board() + ",\"x\",2,3,[],[],[],[]]"),
       W + "invalid type: integer `5`, expected struct ZoneIn"},

      // -- ZoneIn --
      {"zone_integer", fillWith({{"zone", "5"}}), W + "invalid type: integer `5`, expected struct ZoneIn"},
      {"zone_empty", fillWith({{"zone", "{}"}}), W + "missing field `pts`"},
      {"zone_no_spokeW", fillZone({{"spokeW", ""}}), W + "missing field `spokeW`"},
      {"zone_no_thermal_no_spokes", fillZone({{"thermal", ""}, {"spokes", ""}}),
       W + "missing field `thermal`"},
      {"zone_array_empty", fillWith({{"zone", "[]"}}),
       W + "invalid length 0, expected struct ZoneIn with 5 elements"},
      {"zone_array_short", fillWith({{"zone", "[[],1,true,4]"}}),
       W + "invalid length 4, expected struct ZoneIn with 5 elements"},
      {"zone_array_long", fillWith({{"zone", "[[],1,true,4,2,0]"}}),
       W + "invalid length 6, expected 5 elements in sequence"},
      {"zone_array_element_error", fillWith({{"zone", "[[],1,1,4,2]"}}),
       W + "invalid type: integer `1`, expected a boolean"},
      {"zone_minWidth_before_pts", fillZone({{"pts", "5"}, {"minWidth", "null"}}),
       W + "invalid type: null, expected f64"},
      {"zone_spokeW_before_spokes", fillZone({{"spokes", "4.0"}, {"spokeW", "true"}}),
       W + "invalid type: boolean `true`, expected f64"},
      {"zone_spokes_before_thermal", fillZone({{"thermal", "null"}, {"spokes", "-1"}}),
       W + "invalid value: integer `-1`, expected u32"},
      {"zone_pts_before_spokeW", fillZone({{"spokeW", "null"}, {"pts", "{}"}}),
       W + "invalid type: map, expected a sequence"},
      // spokes (u32)
      {"spokes_float", fillZone({{"spokes", "4.0"}}), W + "invalid type: floating point `4.0`, expected u32"},
      {"spokes_exponent", fillZone({{"spokes", "4e0"}}),
       W + "invalid type: floating point `4.0`, expected u32"},
      {"spokes_exponent_big", fillZone({{"spokes", "1E2"}}),
       W + "invalid type: floating point `100.0`, expected u32"},
      {"spokes_fraction", fillZone({{"spokes", "0.5"}}),
       W + "invalid type: floating point `0.5`, expected u32"},
      {"spokes_negative", fillZone({{"spokes", "-1"}}), W + "invalid value: integer `-1`, expected u32"},
      {"spokes_2_32", fillZone({{"spokes", "4294967296"}}),
       W + "invalid value: integer `4294967296`, expected u32"},
      {"spokes_u64_max", fillZone({{"spokes", "18446744073709551615"}}),
       W + "invalid value: integer `18446744073709551615`, expected u32"},
      {"spokes_i64_min", fillZone({{"spokes", "-9223372036854775808"}}),
       W + "invalid value: integer `-9223372036854775808`, expected u32"},
      {"spokes_beyond_u64", fillZone({{"spokes", "18446744073709551616"}}),
       W + "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
      {"spokes_beyond_i64", fillZone({{"spokes", "-9223372036854775809"}}),
       W + "invalid type: floating point `-9.223372036854776e+18`, expected u32"},
      {"spokes_string", fillZone({{"spokes", R"("4")"}}), W + "invalid type: string \"4\", expected u32"},
      {"spokes_bool", fillZone({{"spokes", "true"}}), W + "invalid type: boolean `true`, expected u32"},
      {"spokes_null", fillZone({{"spokes", "null"}}), W + "invalid type: null, expected u32"},
      {"spokes_array", fillZone({{"spokes", "[4]"}}), W + "invalid type: sequence, expected u32"},
      {"spokes_object", fillZone({{"spokes", "{}"}}), W + "invalid type: map, expected u32"},
      // thermal (boolean)
      {"thermal_integer", fillZone({{"thermal", "1"}}), W + "invalid type: integer `1`, expected a boolean"},
      {"thermal_string", fillZone({{"thermal", R"("true")"}}),
       W + "invalid type: string \"true\", expected a boolean"},
      {"thermal_null", fillZone({{"thermal", "null"}}), W + "invalid type: null, expected a boolean"},
      {"thermal_float", fillZone({{"thermal", "1.25"}}),
       W + "invalid type: floating point `1.25`, expected a boolean"},
      // f64
      {"minWidth_null", fillZone({{"minWidth", "null"}}), W + "invalid type: null, expected f64"},
      {"minWidth_string", fillZone({{"minWidth", R"("1")"}}), W + "invalid type: string \"1\", expected f64"},
      {"minWidth_bool", fillZone({{"minWidth", "false"}}), W + "invalid type: boolean `false`, expected f64"},
      {"minWidth_array", fillZone({{"minWidth", "[1]"}}), W + "invalid type: sequence, expected f64"},
      {"minWidth_object", fillZone({{"minWidth", R"({"v":1})"}}), W + "invalid type: map, expected f64"},
      // pts and points
      {"pts_integer", pts("5"), W + "invalid type: integer `5`, expected a sequence"},
      {"pts_object", pts("{}"), W + "invalid type: map, expected a sequence"},
      {"pts_null", pts("null"), W + "invalid type: null, expected a sequence"},
      {"pts_string", pts(R"("[]")"), W + "invalid type: string \"[]\", expected a sequence"},
      {"point_integer", pts("[5]"), W + "invalid type: integer `5`, expected an array of length 2"},
      {"point_object", pts(R"([{"x":1,"y":2}])"), W + "invalid type: map, expected an array of length 2"},
      {"point_null", pts("[null]"), W + "invalid type: null, expected an array of length 2"},
      {"point_empty", pts("[[]]"), W + "invalid length 0, expected an array of length 2"},
      {"point_one", pts("[[1]]"), W + "invalid length 1, expected an array of length 2"},
      {"point_three", pts("[[1,2,3]]"), W + "invalid length 3, expected 2 elements in sequence"},
      {"point_four", pts("[[1,2,3,4]]"), W + "invalid length 4, expected 2 elements in sequence"},
      {"point_one_wrong_element", pts(R"([["a"]])"), W + "invalid type: string \"a\", expected f64"},
      {"point_wrong_y_before_surplus", pts(R"([[1,null,3]])"), W + "invalid type: null, expected f64"},
      {"point_surplus_not_decoded", pts(R"([[1,2,"a"]])"),
       W + "invalid length 3, expected 2 elements in sequence"},
      {"point_second_wrong", pts(R"([[1,2],[3,"y"]])"), W + "invalid type: string \"y\", expected f64"},
      {"point_first_error_wins", pts(R"([[1,2],[3],[null,1]])"),
       W + "invalid length 1, expected an array of length 2"},

      // -- Board --
      {"board_no_r", fillBoard({{"r", ""}}), W + "missing field `r`"},
      {"board_only_r", fillBoard({{"w", ""}, {"h", ""}}), W + "missing field `w`"},
      {"board_h_before_w", fillBoard({{"w", "null"}, {"h", R"("h")"}}),
       W + "invalid type: string \"h\", expected f64"},
      {"board_r_before_w", fillBoard({{"w", "null"}, {"r", "true"}}),
       W + "invalid type: boolean `true`, expected f64"},
      {"board_array_short", fillWith({{"board", "[1,2]"}}),
       W + "invalid length 2, expected struct Board with 3 elements"},
      {"board_array_long", fillWith({{"board", "[1,2,3,4]"}}),
       W + "invalid length 4, expected 3 elements in sequence"},
      {"board_array_element", fillWith({{"board", "[1,null,3]"}}), W + "invalid type: null, expected f64"},
      {"board_string", fillWith({{"board", R"("b")"}}), W + "invalid type: string \"b\", expected struct Board"},
      {"board_float", fillWith({{"board", "2.5"}}),
       W + "invalid type: floating point `2.5`, expected struct Board"},

      // -- lists --
      {"others_integer", fillWith({{"others", "5"}}), W + "invalid type: integer `5`, expected a sequence"},
      {"relief_object", fillWith({{"relief", "{}"}}), W + "invalid type: map, expected a sequence"},
      {"same_null", fillWith({{"same", "null"}}), W + "invalid type: null, expected a sequence"},
      {"spokePads_string", fillWith({{"spokePads", R"("")"}}),
       W + "invalid type: string \"\", expected a sequence"},

      // -- Carve --
      {"carve_integer", others("5"), W + "invalid type: integer `5`, expected struct Carve"},
      {"carve_null", others("null"), W + "invalid type: null, expected struct Carve"},
      {"carve_no_sh", others(R"({"c":1})"), W + "missing field `sh`"},
      {"carve_no_c", others(R"({"sh":)" + cap + "}"), W + "missing field `c`"},
      {"carve_c_before_sh", others(R"({"sh":5,"c":null})"), W + "invalid type: null, expected f64"},
      {"carve_sh_wrong", others(R"({"sh":5,"c":1})"),
       W + "invalid type: integer `5`, expected internally tagged enum Shape"},
      {"carve_array_short", others("[" + cap + "]"),
       W + "invalid length 1, expected struct Carve with 2 elements"},
      {"carve_array_long", others("[" + cap + ",1,2]"), W + "invalid length 3, expected 2 elements in sequence"},
      {"carve_array_element", others("[" + cap + ",\"c\"]"), W + "invalid type: string \"c\", expected f64"},
      {"carve_second_wrong", fillWith({{"others", "[{\"sh\":" + cap + ",\"c\":1},7]"}}),
       W + "invalid type: integer `7`, expected struct Carve"},

      // -- SameItem --
      {"same_item_string", same(R"("x")"), W + "invalid type: string \"x\", expected struct SameItem"},
      {"same_no_id", same(R"({"sh":)" + cap + "}"), W + "missing field `id`"},
      {"same_no_sh", same(R"({"id":"a"})"), W + "missing field `sh`"},
      {"same_id_integer", same(R"({"id":5,"sh":)" + cap + "}"),
       W + "invalid type: integer `5`, expected a string"},
      {"same_id_null", same(R"({"id":null,"sh":)" + cap + "}"), W + "invalid type: null, expected a string"},
      {"same_id_array", same(R"({"id":["a"],"sh":)" + cap + "}"),
       W + "invalid type: sequence, expected a string"},
      {"same_id_before_sh", same(R"({"sh":null,"id":false})"),
       W + "invalid type: boolean `false`, expected a string"},
      {"same_array_short", same(R"(["a"])"), W + "invalid length 1, expected struct SameItem with 2 elements"},
      {"same_array_long", same(R"(["a",)" + cap + ",3]"), W + "invalid length 3, expected 2 elements in sequence"},

      // -- SpokePad --
      {"pad_null", pads("null"), W + "invalid type: null, expected struct SpokePad"},
      {"pad_no_h", pads(R"({"x":1,"y":2,"w":3})"), W + "missing field `h`"},
      {"pad_no_x_no_h", pads(R"({"y":2,"w":3})"), W + "missing field `x`"},
      {"pad_h_before_x", pads(R"({"x":"x","y":2,"w":3,"h":"h"})"),
       W + "invalid type: string \"h\", expected f64"},
      {"pad_w_before_x", pads(R"({"x":"x","y":2,"w":"w","h":1})"),
       W + "invalid type: string \"w\", expected f64"},
      {"pad_array_short", pads("[1,2,3]"), W + "invalid length 3, expected struct SpokePad with 4 elements"},
      {"pad_array_long", pads("[1,2,3,4,5]"), W + "invalid length 5, expected 4 elements in sequence"},

      // -- Shape --
      {"shape_integer", relief("5"), W + "invalid type: integer `5`, expected internally tagged enum Shape"},
      {"shape_string", relief(R"("cap")"),
       W + "invalid type: string \"cap\", expected internally tagged enum Shape"},
      {"shape_null", relief("null"), W + "invalid type: null, expected internally tagged enum Shape"},
      {"shape_empty_object", relief("{}"), W + "missing field `t`"},
      {"shape_empty_array", relief("[]"), W + "missing field `t`"},
      {"shape_no_tag", relief(R"({"ax":1,"ay":2,"bx":3,"by":4,"r":5})"), W + "missing field `t`"},
      {"shape_tag_2", relief(R"({"t":2})"), W + "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"shape_tag_u64_max", relief(R"({"t":18446744073709551615})"),
       W + "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 2"},
      {"shape_tag_negative", relief(R"({"t":-1})"), W + "invalid type: integer `-1`, expected variant identifier"},
      {"shape_tag_float", relief(R"({"t":1.0})"),
       W + "invalid type: floating point `1.0`, expected variant identifier"},
      {"shape_tag_float_zero", relief(R"({"t":0e0})"),
       W + "invalid type: floating point `0.0`, expected variant identifier"},
      {"shape_tag_Cap", relief(R"({"t":"Cap"})"), W + "unknown variant `Cap`, expected `cap` or `rect`"},
      {"shape_tag_circle", relief(R"(["circle",1,2,3])"),
       W + "unknown variant `circle`, expected `cap` or `rect`"},
      {"shape_tag_true", relief(R"({"t":true})"), W + "invalid type: boolean `true`, expected variant identifier"},
      {"shape_tag_null", relief(R"({"t":null})"), W + "invalid type: null, expected variant identifier"},
      {"shape_tag_array", relief(R"({"t":[0]})"), W + "invalid type: sequence, expected variant identifier"},
      {"shape_tag_object", relief(R"({"t":{}})"), W + "invalid type: map, expected variant identifier"},
      {"shape_tag_before_fields", relief(R"({"ax":null,"t":"nope"})"),
       W + "unknown variant `nope`, expected `cap` or `rect`"},
      {"shape_tag_last_value_wins", relief(R"({"t":"cap","t":2})"),
       W + "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"cap_no_fields", relief(R"({"t":"cap"})"), W + "missing field `ax`"},
      {"cap_no_r", relief(R"({"t":0,"ax":1,"ay":2,"bx":3,"by":4})"), W + "missing field `r`"},
      {"cap_with_rect_fields", relief(R"({"t":"cap","cx":1,"cy":2,"hw":3,"hh":4,"c":1,"s":0})"),
       W + "missing field `ax`"},
      {"cap_key_order", relief(R"({"t":"cap","r":null,"by":"by","ax":1,"ay":2,"bx":3})"),
       W + "invalid type: string \"by\", expected f64"},
      {"rect_no_s", relief(R"({"t":"rect","cx":1,"cy":2,"hw":3,"hh":4,"c":1})"), W + "missing field `s`"},
      {"rect_c_before_cx", relief(R"({"t":1,"cx":"cx","cy":2,"hw":3,"hh":4,"c":"c","s":0})"),
       W + "invalid type: string \"c\", expected f64"},
      {"rect_hh_before_hw", relief(R"({"t":"rect","cx":1,"cy":2,"hw":"hw","hh":"hh","c":1,"s":0})"),
       W + "invalid type: string \"hh\", expected f64"},
      {"cap_array_short", relief(R"(["cap",1,2,3,4])"),
       W + "invalid length 4, expected struct variant Shape::Cap with 5 elements"},
      {"cap_array_tag_only", relief(R"([0])"),
       W + "invalid length 0, expected struct variant Shape::Cap with 5 elements"},
      {"cap_array_long", relief(R"(["cap",1,2,3,4,5,6])"),
       W + "invalid length 6, expected 5 elements in sequence"},
      {"rect_array_short", relief(R"(["rect",1,2,3,4,5])"),
       W + "invalid length 5, expected struct variant Shape::Rect with 6 elements"},
      {"rect_array_long", relief(R"([1,1,2,3,4,5,6,7])"),
       W + "invalid length 7, expected 6 elements in sequence"},
      {"shape_array_tag_2", relief(R"([2,1,2,3,4,5])"),
       W + "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"shape_array_tag_float", relief(R"([1.5,1,2,3,4,5])"),
       W + "invalid type: floating point `1.5`, expected variant identifier"},
      {"shape_array_element_before_length", relief(R"(["cap",1,"x"])"),
       W + "invalid type: string \"x\", expected f64"},
      {"shape_in_same", same(R"({"id":"a","sh":{"t":"Rect"}})"),
       W + "unknown variant `Rect`, expected `cap` or `rect`"},

      // -- {quoted} escapes --
      {"quoted_escapes", fillWith({{"edge", R"("q\"b\\n\nt\tr\r0\u0000e\u001bd\u007fc\u0085")"}}),
       W + "invalid type: string \"q\\\"b\\\\n\\nt\\tr\\r0\\0e\\u{1b}d\\u{7f}c\\u{85}\", expected f64"},
      {"quoted_unicode_kept", fillWith({{"edge", R"("한글 é")"}}),
       W + "invalid type: string \"한글 é\", expected f64"},
      // {found} float form
      {"found_float_exponent", fillWith({{"zone", "1e300"}}),
       W + "invalid type: floating point `1e+300`, expected struct ZoneIn"},
      {"found_float_small_plain", fillWith({{"zone", "-0.00002"}}),
       W + "invalid type: floating point `-0.00002`, expected struct ZoneIn"},
      {"found_float_small_exponent", fillWith({{"zone", "-0.000002"}}),
       W + "invalid type: floating point `-2e-6`, expected struct ZoneIn"},
      {"found_float_negzero", fillWith({{"zone", "-0.0"}}),
       W + "invalid type: floating point `-0.0`, expected struct ZoneIn"},
  };
}

// Fixture type for the table-driven refusal cases; it adds nothing to TestWithParam.
class DecodeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(DecodeRefusal, GivesTheFullText) {
  const Refusal& c = GetParam();
  const Result<PourReq> r = decodeText(c.json);
  // ASSERT ends the case when the decode succeeds, so error() is only read from a refused result;
  // the fixture text is streamed to identify the failing input.
  ASSERT_FALSE(r.ok()) << c.json;
  EXPECT_EQ(r.error(), c.text) << c.json;
}

// ValuesIn takes the table built once, and the lambda names each instance by Refusal::name, so
// duplicate or non-identifier names would break instantiation.
INSTANTIATE_TEST_SUITE_P(Table, DecodeRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto& p) { return p.param.name; });

// The bytes path takes no document and has its own message without the W prefix, naming the key
// req and the bytes payload.
TEST(DecodeRefusal, BytesPayload) {
  const Result<PourReq> r = decodePourReqFromBytes();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "command pour_fill expected a value for key req but the IPC call used a bytes payload");
}

// A string value holding a NUL byte is read with its length.
TEST(DecodeRefusal, QuotedStringWithNulInTheMiddle) {
  // The expected text prints the NUL as backslash zero with the b still after it, so nothing past
  // the NUL is lost.
  const Result<PourReq> r = decodeText(fillWith({{"edge", R"("a\u0000b")"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), W + "invalid type: string \"a\\0b\", expected f64");
}

// ===================== successful decodes =====================

struct Success {
  // Case name, used as the gtest instance name like Refusal::name.
  std::string name;
  std::string json;
  // Holds either Limits or Fill, the alternatives std::get picks between below, and is compared
  // with PourReq's ==.
  PourReq expected;
};

// Names the parameter in gtest output, as for Refusal.
std::ostream& operator<<(std::ostream& os, const Success& s) { return os << s.name; }

// Copies the default decoded Input and applies one change, so each expected value states only how
// it differs from base. Example: empty_pts clears zone.pts and keeps all other fields at their
// defaults.
Input with(std::function<void(Input&)> change) {
  Input in = expectedInput();
  change(in);
  return in;
}

// Each entry pairs arguments that must decode with the exact expected PourReq. Most decode to
// Fill{base}: the same values written another way, whether in array form, with keys reordered,
// with unknown keys, or with repeated keys whose last value matches the default.
std::vector<Success> successes() {
  const std::string cap = kCapJson;
  const std::string rect = kRectJson;
  const Input base = expectedInput();
  // The default input plus unknown keys at every level. These include keys differing from a field
  // only in case (Spokes, T, Zone), an empty key, nested junk, and keys that are fields of other
  // structs (op, t, c, r, id, cx). All of them must be ignored, so the result equals base.
  const std::string unknownEverywhere =
      R"({"zzz":{"deep":[1,{"x":null}]},"zone":{"pts":[[0,0],[1000,0],[1000,1000]],"minWidth":100,"thermal":true,"spokes":4,"spokeW":200,"pts2":"x","Spokes":-1},)"
      R"("board":{"w":100000,"h":80000,"r":500,"":null,"c":"x"},"clearance":200,"edge":300,"step":50,)"
      R"("others":[{"sh":{"t":"cap","ax":1,"ay":2,"bx":3,"by":4,"r":5,"cx":"no","T":7},"c":6,"id":5}],)"
      R"("relief":[{"t":"rect","cx":1,"cy":2,"hw":3,"hh":4,"c":0.5,"s":-0.25,"r":"no"}],)"
      R"("same":[{"id":"a","sh":{"t":"cap","ax":1,"ay":2,"bx":3,"by":4,"r":5},"c":[]}],)"
      R"("spokePads":[{"x":1,"y":2,"w":3,"h":4,"r":{}}],"op":"nope","t":"nope","Zone":5})";
  // The Limits cases show that the limits variant ignores input and any other key, and that the
  // tag may stand anywhere among the keys. Shape array forms take the tag as their first element,
  // either by name or by index, with 0 for cap and 1 for rect.
  return {
      {"limits", req(R"({"op":"limits"})"), Limits{}},
      {"limits_with_input_and_more", req(R"({"input":5,"op":"limits","zz":[null],"t":1})"), Limits{}},
      {"limits_array", req(R"(["limits"])"), Limits{}},
      {"limits_other_args_keys", R"({"a":1,"req":{"op":"limits"},"zzz":null})", Limits{}},
      {"req_last_value_wins", R"({"req":5,"req":{"op":"limits"}})", Limits{}},
      {"op_last_value_wins", req(R"({"op":"nope","op":"limits"})"), Limits{}},
      {"fill", fill(input()), Fill{base}},
      {"fill_tag_last", req(R"({"input":)" + input() + R"(,"op":"fill"})"), Fill{base}},
      {"fill_tag_middle", req(R"({"a":1,"op":"fill","input":)" + input() + "}"), Fill{base}},
      {"fill_array", req(R"(["fill",)" + input() + "]"), Fill{base}},
      {"input_array",
       fill("[" + zone() + "," + board() + ",200,300,50,[{\"sh\":" + cap + ",\"c\":6}],[" + rect +
            "],[{\"id\":\"a\",\"sh\":" + cap + "}],[{\"x\":1,\"y\":2,\"w\":3,\"h\":4}]]"),
       Fill{base}},
      {"input_keys_reversed",
       fill(R"({"spokePads":[{"h":4,"w":3,"y":2,"x":1}],"same":[{"sh":)" + cap +
            R"(,"id":"a"}],"relief":[{"s":-0.25,"c":0.5,"hh":4,"hw":3,"cy":2,"cx":1,"t":"rect"}],)"
            R"("others":[{"c":6,"sh":{"r":5,"by":4,"bx":3,"ay":2,"ax":1,"t":"cap"}}],"step":50,"edge":300,)"
            R"("clearance":200,"board":{"r":500,"h":80000,"w":100000},"zone":{"spokeW":200,"spokes":4,)"
            R"("thermal":true,"minWidth":100,"pts":[[0,0],[1000,0],[1000,1000]]}})"),
       Fill{base}},
      {"zone_array", fillWith({{"zone", "[[[0,0],[1000,0],[1000,1000]],100,true,4,200]"}}), Fill{base}},
      {"board_array", fillWith({{"board", "[100000,80000,500]"}}), Fill{base}},
      {"carve_array", fillWith({{"others", "[[" + cap + ",6]]"}}), Fill{base}},
      {"same_array", fillWith({{"same", R"([["a",)" + cap + "]]"}}), Fill{base}},
      {"pad_array", fillWith({{"spokePads", "[[1,2,3,4]]"}}), Fill{base}},
      {"cap_array_string_tag", fillWith({{"others", R"([{"sh":["cap",1,2,3,4,5],"c":6}])"}}), Fill{base}},
      {"cap_array_index_tag", fillWith({{"others", R"([{"sh":[0,1,2,3,4,5],"c":6}])"}}), Fill{base}},
      {"cap_tag_0", fillWith({{"others", R"([{"sh":{"ax":1,"ay":2,"bx":3,"by":4,"r":5,"t":0},"c":6}])"}}),
       Fill{base}},
      {"rect_array_string_tag", fillWith({{"relief", R"([["rect",1,2,3,4,0.5,-0.25]])"}}), Fill{base}},
      {"rect_array_index_tag", fillWith({{"relief", R"([[1,1,2,3,4,0.5,-0.25]])"}}), Fill{base}},
      {"rect_tag_1", fillWith({{"relief", R"([{"t":1,"cx":1,"cy":2,"hw":3,"hh":4,"c":0.5,"s":-0.25}])"}}),
       Fill{base}},
      {"unknown_keys_everywhere", fill(unknownEverywhere), Fill{base}},
      {"empty_lists", fillWith({{"others", "[]"}, {"relief", "[]"}, {"same", "[]"}, {"spokePads", "[]"}}),
       Fill{with([](Input& in) {
         // Empty lists are accepted and decode to empty vectors, so the expected Input clears all
         // four.
         in.others.clear();
         in.relief.clear();
         in.same.clear();
         in.spokePads.clear();
       })}},
      {"empty_pts", fillZone({{"pts", "[]"}}), Fill{with([](Input& in) { in.zone.pts.clear(); })}},
      {"last_value_wins", fill(R"({"edge":"x","edge":7,)" + input().substr(1)),
       Fill{with([](Input& in) { in.edge = 300; })}},
      {"last_value_wins_later", fill(input().substr(0, input().size() - 1) + R"(,"edge":7})"),
       Fill{with([](Input& in) { in.edge = 7; })}},
      {"last_value_wins_in_shape",
       fillWith({{"relief", R"([{"t":"cap","t":"rect","cx":1,"cy":2,"hw":3,"hh":4,"c":0.5,"s":-0.25}])"}}),
       Fill{base}},
      {"spokes_bounds_zero", fillZone({{"spokes", "0"}, {"thermal", "false"}}), Fill{with([](Input& in) {
         // Zero spokes decode as 0, the lower end of u32, paired here with thermal false;
         // spokes_negative shows that -1 is refused.
         in.zone.spokes = 0;
         in.zone.thermal = false;
       })}},
      {"spokes_bounds_max", fillZone({{"spokes", "4294967295"}}),
       Fill{with([](Input& in) { in.zone.spokes = 4294967295u; })}},
      {"numbers_of_every_form",
       fillBoard({{"w", "1.5e3"}, {"h", "-2"}, {"r", "18446744073709551615"}}), Fill{with([](Input& in) {
         // Board fields are f64, so the exponent form 1.5e3 gives 1500 and -2 keeps its sign.
         // 18446744073709551615, the largest u64, becomes the nearest double, which is 2^64, and
         // the literal on the right rounds the same way.
         in.board = {1500, -2, 18446744073709551615.0};
       })}},
      {"numbers_full_precision", fillWith({{"clearance", "0.1"}, {"edge", "2.2250738585072014e-308"},
                                           {"step", "9007199254740993"}}),
       Fill{with([](Input& in) {
         // 0.1 must be the same nearest double the C++ literal gives, checked with ==.
         in.clearance = 0.1;
         // The smallest normal double, expected to come through unchanged.
         in.edge = 2.2250738585072014e-308;
         // 9007199254740993 is 2^53 + 1, which a double cannot hold. It lies halfway between 2^53
         // and 2^53 + 2 and rounds to the even one, 2^53.
         in.step = 9007199254740992.0;  // the nearest double
       })}},
      {"numbers_huge", fillWith({{"clearance", "1.7976931348623157e308"}, {"edge", "5e-324"}}),
       Fill{with([](Input& in) {
         // The largest finite double and, on the next line, the smallest subnormal. Both must come
         // through unchanged rather than being refused or turned into infinity or zero.
         in.clearance = 1.7976931348623157e308;
         in.edge = 5e-324;
       })}},
      {"id_text", same(R"({"id":"P1.1 \"x\" \\ 한\n","sh":)" + cap + "}"), Fill{with([](Input& in) {
         // The JSON escapes for quote, backslash and newline become those characters, and the
         // non-ASCII character in the input text appears here as its byte escapes.
         in.same[0].id = "P1.1 \"x\" \\ \xED\x95\x9C\n";
       })}},
      {"id_with_nul", same(R"({"id":"a\u0000b","sh":)" + cap + "}"),
       Fill{with([](Input& in) { in.same[0].id = std::string("a\0b", 3); })}},
      {"many_list_elements",
       fillWith({{"others", "[{\"sh\":" + cap + ",\"c\":6},{\"sh\":" + rect + ",\"c\":7}]"},
                 {"relief", "[" + cap + "," + rect + "]"},
                 {"spokePads", "[[1,2,3,4],{\"x\":5,\"y\":6,\"w\":7,\"h\":8}]"}}),
       Fill{with([](Input& in) {
         // Lists hold several elements in text order and may mix Cap and Rect shapes. One list may
         // also mix the array and object forms, as spokePads does.
         in.others = {Carve{Cap{1, 2, 3, 4, 5}, 6}, Carve{Rect{1, 2, 3, 4, 0.5, -0.25}, 7}};
         in.relief = {Cap{1, 2, 3, 4, 5}, Rect{1, 2, 3, 4, 0.5, -0.25}};
         in.spokePads = {SpokePad{1, 2, 3, 4}, SpokePad{5, 6, 7, 8}};
       })}},
  };
}

// Fixture type for the table-driven success cases.
class DecodeSuccess : public ::testing::TestWithParam<Success> {};

TEST_P(DecodeSuccess, GivesTheValues) {
  const Success& c = GetParam();
  const Result<PourReq> r = decodeText(c.json);
  // Asserts success first, printing the refusal text and the input when decoding fails, so value()
  // is only read from a successful result.
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << c.json;
  // Compares the whole decoded PourReq against the expected one with ==.
  EXPECT_TRUE(r.value() == c.expected) << c.json;
}

// Instances are named by Success::name, as for the refusal table.
INSTANTIATE_TEST_SUITE_P(Table, DecodeSuccess, ::testing::ValuesIn(successes()),
                         [](const auto& p) { return p.param.name; });

// Values equal under == but not in their bits.
TEST(DecodeSuccess, NegativeZeroKeepsItsSign) {
  // Only edge changes here; std::get<Fill> expects the Fill alternative, and signbit is the check
  // because the table's == comparison would also pass for +0.0.
  const Result<PourReq> r = decodeText(fillWith({{"edge", "-0.0"}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(std::signbit(std::get<Fill>(r.value()).input.edge));
}

// Builds a pts list of 70000 points [i,-1] and checks the count and the last point, so a list far
// larger than the defaults must decode whole and in order.
TEST(DecodeSuccess, LargeListsGrowPastTheFirstReserve) {
  std::string list = "[";
  // Commas go only between elements: i = 0 writes [0,-1], i = 1 appends ,[1,-1], and so on up to
  // ,[69999,-1].
  for (int i = 0; i < 70000; ++i) list += (i ? ",[" : "[") + std::to_string(i) + ",-1]";
  list += "]";
  const Result<PourReq> r = decodeText(pts(list));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& p = std::get<Fill>(r.value()).input.zone.pts;
  ASSERT_EQ(p.size(), 70000u);
  // The last point is [69999,-1], so both the order and the final element survive.
  EXPECT_EQ(p[69999], (Point{69999, -1}));
}

}  // namespace
}  // namespace pour
