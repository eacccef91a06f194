/*
 * Builds the compact JSON text of a fill request from an Input, writing each field by hand in a
 * fixed order: zone points and settings, board, the scalar distances, then the four lists. Strings
 * go through appendString, numbers through appendNumber, and shapes through appendShape, which
 * writes a "t" tag of "cap" or "rect" followed by that variant's fields. appendNumber and
 * appendList write their own leading comma, so each call must come after an opened object's first
 * field unless `first` is passed.
 */
#pragma once
// The pour_fill argument object for an Input, as the page would send it:
// {"req":{"op":"fill","input":{...}}}. Numbers are written with the reply's
// shortest round-trip float text, so they read back as the same doubles.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pour/records.hpp"
#include "pour/wire.hpp"

namespace pour::boards {

namespace detail {

inline void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (byte < 0x20) {
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(ch);  // UTF-8 passes through as it is
    }
  }
  out.push_back('"');
}

// "key":number, with a comma before it unless it opens its object.
inline void appendNumber(std::string& out, std::string_view key, double value, bool first = false) {
  if (!first) out.push_back(',');
  appendString(out, key);
  out.push_back(':');
  out += formatFloat(value);
}

inline void appendShape(std::string& out, const Shape& shape) {
  // A Shape not holding a Cap is taken as a Rect by std::get, which throws std::bad_variant_access
  // if no Rect is there.
  if (const Cap* c = std::get_if<Cap>(&shape)) {
    out += R"({"t":"cap")";
    appendNumber(out, "ax", c->ax);
    appendNumber(out, "ay", c->ay);
    appendNumber(out, "bx", c->bx);
    appendNumber(out, "by", c->by);
    appendNumber(out, "r", c->r);
  } else {
    const Rect& r = std::get<Rect>(shape);
    out += R"({"t":"rect")";
    appendNumber(out, "cx", r.cx);
    appendNumber(out, "cy", r.cy);
    appendNumber(out, "hw", r.hw);
    appendNumber(out, "hh", r.hh);
    appendNumber(out, "c", r.c);
    appendNumber(out, "s", r.s);
  }
  out.push_back('}');
}

template <class T, class Write>
void appendList(std::string& out, std::string_view key, const std::vector<T>& items, Write write) {
  // The leading comma assumes an earlier field in the same object; an empty list is still written,
  // as "key":[].
  out.push_back(',');
  appendString(out, key);
  out += ":[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out.push_back(',');
    write(items[k]);
  }
  out.push_back(']');
}

}  // namespace detail

// One line of compact JSON, no line break.
inline std::string fillRequestJson(const Input& in) {
  using namespace detail;
  std::string out = R"({"req":{"op":"fill","input":{"zone":{"pts":[)";
  // Each point is written as a two-number array [x,y] with no keys.
  for (std::size_t k = 0; k < in.zone.pts.size(); ++k) {
    if (k > 0) out.push_back(',');
    out.push_back('[');
    out += formatFloat(in.zone.pts[k].x);
    out.push_back(',');
    out += formatFloat(in.zone.pts[k].y);
    out.push_back(']');
  }
  out.push_back(']');
  appendNumber(out, "minWidth", in.zone.minWidth);
  out += in.zone.thermal ? R"(,"thermal":true)" : R"(,"thermal":false)";
  // spokes goes through std::to_string rather than formatFloat.
  out += R"(,"spokes":)" + std::to_string(in.zone.spokes);
  appendNumber(out, "spokeW", in.zone.spokeW);
  out += R"(},"board":{)";
  // "w" opens the board object, so it passes first=true to drop the comma.
  appendNumber(out, "w", in.board.w, true);
  appendNumber(out, "h", in.board.h);
  appendNumber(out, "r", in.board.r);
  out.push_back('}');
  appendNumber(out, "clearance", in.clearance);
  appendNumber(out, "edge", in.edge);
  appendNumber(out, "step", in.step);
  appendList(out, "others", in.others, [&](const Carve& item) {
    out += R"({"sh":)";
    appendShape(out, item.sh);
    appendNumber(out, "c", item.c);
    out.push_back('}');
  });
  appendList(out, "relief", in.relief, [&](const Shape& shape) { appendShape(out, shape); });
  appendList(out, "same", in.same, [&](const SameItem& item) {
    out += R"({"id":)";
    appendString(out, item.id);
    out += R"(,"sh":)";
    appendShape(out, item.sh);
    out.push_back('}');
  });
  appendList(out, "spokePads", in.spokePads, [&](const SpokePad& pad) {
    out.push_back('{');
    appendNumber(out, "x", pad.x, true);
    appendNumber(out, "y", pad.y);
    appendNumber(out, "w", pad.w);
    appendNumber(out, "h", pad.h);
    out.push_back('}');
  });
  // Closes input, req and the outer object, in that order.
  out += "}}}";
  return out;
}

}  // namespace pour::boards
