// Decoding the argument of the pour_fill command.
//
// How the rules are met without copying or sorting:
// - Key order and the last-value rule. Keys that name no field are
//   skipped without looking at their values, so they can never fail; only the
//   order among a record's own field names matters, and that order is fixed.
//   A record's members are therefore gathered into one slot per field (a later
//   member of the same key overwrites an earlier one: the last value wins),
//   then the present fields are decoded in ascending byte order of their
//   names, then the first absent field in declaration order is reported. This
//   gives the same first error as visiting the deduplicated keys in byte order.
// - Tagged records are decoded in two passes: the first finds the tag
//   (its last value) and checks it, the second decodes the variant from the
//   other members. The set-aside members are the parsed object's own members
//   seen through a view (the tag keys `op` and `t` name no field of their
//   variants, so the variant's pass skips them like any unknown key): nothing
//   is copied and nothing is allocated for them.
// - Lists reserve at most what 1 MiB holds (65,536 points of `pts`) and grow
//   as elements come.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pour/wire.hpp"
#include "pour/wire_text.hpp"

namespace pour {
namespace {

using rapidjson::Value;

constexpr const char* kMissingReq = "command pour_fill missing required key req";
constexpr const char* kBytesPayload =
    "command pour_fill expected a value for key req but the IPC call used a bytes payload";
constexpr std::string_view kWrapper = "invalid args `req` for command `pour_fill`: ";

constexpr std::size_t kReserveBytes = std::size_t{1} << 20;

template <class T>
std::size_t cautiousReserve(std::size_t count) {
  return std::min(count, std::max<std::size_t>(1, kReserveBytes / sizeof(T)));
}

std::string_view textOf(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// A plain record (or the fields of a variant): its field names in declaration
// order, the texts of its refusals, and the order in which present fields are
// decoded (ascending byte order of the names).
template <std::size_t N>
struct Rec {
  std::array<std::string_view, N> fields;
  std::string_view typeText;    // "struct Input"; empty for variants
  std::string_view lengthText;  // "struct Input with 9 elements"
  std::array<std::uint8_t, N> order{};

  constexpr Rec(std::array<std::string_view, N> f, std::string_view type, std::string_view length)
      : fields(f), typeText(type), lengthText(length) {
    for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 1; i < N; ++i) {
      for (std::size_t j = i; j > 0 && fields[order[j]] < fields[order[j - 1]]; --j) {
        const std::uint8_t t = order[j];
        order[j] = order[j - 1];
        order[j - 1] = t;
      }
    }
  }

  int find(std::string_view key) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
};

constexpr Rec<9> kInput({"zone", "board", "clearance", "edge", "step", "others", "relief", "same",
                         "spokePads"},
                        "struct Input", "struct Input with 9 elements");
constexpr Rec<5> kZoneIn({"pts", "minWidth", "thermal", "spokes", "spokeW"}, "struct ZoneIn",
                         "struct ZoneIn with 5 elements");
constexpr Rec<3> kBoard({"w", "h", "r"}, "struct Board", "struct Board with 3 elements");
constexpr Rec<2> kCarve({"sh", "c"}, "struct Carve", "struct Carve with 2 elements");
constexpr Rec<2> kSameItem({"id", "sh"}, "struct SameItem", "struct SameItem with 2 elements");
constexpr Rec<4> kSpokePad({"x", "y", "w", "h"}, "struct SpokePad",
                           "struct SpokePad with 4 elements");
constexpr Rec<1> kFill({"input"}, "", "struct variant PourReq::Fill with 1 element");
constexpr Rec<5> kCap({"ax", "ay", "bx", "by", "r"}, "", "struct variant Shape::Cap with 5 elements");
constexpr Rec<6> kRect({"cx", "cy", "hw", "hh", "c", "s"}, "",
                       "struct variant Shape::Rect with 6 elements");

static_assert(kZoneIn.order[2] == 4 && kZoneIn.order[3] == 3, "spokeW before spokes");
static_assert(kRect.order[0] == 4 && kRect.order[1] == 0, "c before cx");

// Control characters (Unicode category Cc) get an escape in {quoted}.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escapeCode = [&](unsigned code) {
    out += "\\u{";
    if (code >= 0x10) out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
    out += '}';
  };
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    switch (u) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (u < 0x20 || u == 0x7F) {
      escapeCode(u);
    } else if (u == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      escapeCode(static_cast<unsigned char>(s[++i]));  // U+0080 to U+009F
    } else {
      out += s[i];
    }
  }
  out += '"';
}

// {found} of the refusal templates.
void appendFound(std::string& out, const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: out += "null"; return;
    case rapidjson::kFalseType: out += "boolean `false`"; return;
    case rapidjson::kTrueType: out += "boolean `true`"; return;
    case rapidjson::kObjectType: out += "map"; return;
    case rapidjson::kArrayType: out += "sequence"; return;
    case rapidjson::kStringType:
      out += "string ";
      appendQuoted(out, textOf(v));
      return;
    case rapidjson::kNumberType: {
      char buf[32];
      char* end;
      if (v.IsDouble()) {
        out += "floating point `";
        end = wire::writeFloat(buf, v.GetDouble());
      } else {
        out += "integer `";
        end = v.IsUint64() ? std::to_chars(buf, buf + sizeof buf, v.GetUint64()).ptr
                           : std::to_chars(buf, buf + sizeof buf, v.GetInt64()).ptr;
      }
      out.append(buf, end);
      out += '`';
      return;
    }
  }
}

std::string inSequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

class Decoder {
 public:
  std::string message;

  bool pourReq(const Value& v, PourReq& out) {
    const Value* tag = nullptr;
    const Value* rest = nullptr;
    std::size_t restCount = 0;
    if (v.IsObject()) {
      tag = findTag(v, "op");
      if (!tag) return missingField("op");
    } else if (v.IsArray()) {
      if (v.Empty()) return missingField("op");
      tag = v.Begin();
      rest = v.Begin() + 1;
      restCount = v.Size() - 1;
    } else {
      return invalidType(v, "internally tagged enum PourReq");
    }

    if (!tag->IsString()) return invalidType(*tag, "variant identifier");
    const std::string_view name = textOf(*tag);
    if (name == "limits") {
      if (v.IsArray() && restCount != 0) return invalidLength(restCount, inSequence(0));
      out.emplace<Limits>();
      return true;
    }
    if (name == "fill") {
      Fill& fill = out.emplace<Fill>();
      auto field = [&](std::size_t, const Value& x) { return input(x, fill.input); };
      return v.IsObject() ? fromObject(kFill, v, field) : fromArray(kFill, rest, restCount, field);
    }
    return unknownVariant(name, "`limits` or `fill`");
  }

 private:
  // ---- refusals (the refusal templates, before the "invalid args" wrapper) ----
  bool invalidType(const Value& found, std::string_view expected) {
    message = "invalid type: ";
    appendFound(message, found);
    message += ", expected ";
    message += expected;
    return false;
  }
  bool invalidValue(const Value& found, std::string_view expected) {
    message = "invalid value: ";
    appendFound(message, found);
    message += ", expected ";
    message += expected;
    return false;
  }
  bool invalidLength(std::size_t count, std::string_view expected) {
    message = "invalid length ";
    message += std::to_string(count);
    message += ", expected ";
    message += expected;
    return false;
  }
  bool missingField(std::string_view field) {
    message = "missing field `";
    message += field;
    message += '`';
    return false;
  }
  bool unknownVariant(std::string_view value, std::string_view expected) {
    message = "unknown variant `";
    message += value;
    message += "`, expected ";
    message += expected;
    return false;
  }

  // ---- records ----
  static const Value* findTag(const Value& obj, std::string_view key) {
    const Value* tag = nullptr;
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
      if (textOf(m->name) == key) tag = &m->value;  // the last value wins
    }
    return tag;
  }

  // Step 4.1 over the members of `obj`.
  template <std::size_t N, class F>
  bool fromObject(const Rec<N>& rec, const Value& obj, F&& field) {
    std::array<const Value*, N> slot{};
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
      const int i = rec.find(textOf(m->name));
      if (i >= 0) slot[static_cast<std::size_t>(i)] = &m->value;
    }
    for (const std::uint8_t i : rec.order) {
      if (slot[i] && !field(i, *slot[i])) return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!slot[i]) return missingField(rec.fields[i]);
    }
    return true;
  }

  // Step 4.2 over `count` elements: those present are decoded in order before
  // a shortfall or a surplus is reported; a surplus element is never decoded.
  template <std::size_t N, class F>
  bool fromArray(const Rec<N>& rec, const Value* elems, std::size_t count, F&& field) {
    const std::size_t present = std::min(count, N);
    for (std::size_t i = 0; i < present; ++i) {
      if (!field(i, elems[i])) return false;
    }
    if (count < N) return invalidLength(count, rec.lengthText);
    if (count > N) return invalidLength(count, inSequence(N));
    return true;
  }

  template <std::size_t N, class F>
  bool plain(const Rec<N>& rec, const Value& v, F&& field) {
    if (v.IsObject()) return fromObject(rec, v, field);
    if (v.IsArray()) return fromArray(rec, v.Begin(), v.Size(), field);
    return invalidType(v, rec.typeText);
  }

  // A record whose fields are all numbers.
  template <std::size_t N>
  bool numbers(const Rec<N>& rec, const Value& v, const std::array<double*, N>& dst) {
    return plain(rec, v, [&](std::size_t i, const Value& x) { return f64(x, *dst[i]); });
  }

  bool shape(const Value& v, Shape& out) {
    const Value* tag = nullptr;
    const Value* rest = nullptr;
    std::size_t restCount = 0;
    if (v.IsObject()) {
      tag = findTag(v, "t");
      if (!tag) return missingField("t");
    } else if (v.IsArray()) {
      if (v.Empty()) return missingField("t");
      tag = v.Begin();
      rest = v.Begin() + 1;
      restCount = v.Size() - 1;
    } else {
      return invalidType(v, "internally tagged enum Shape");
    }

    bool rect;
    if (tag->IsString()) {
      const std::string_view name = textOf(*tag);
      if (name == "cap") {
        rect = false;
      } else if (name == "rect") {
        rect = true;
      } else {
        return unknownVariant(name, "`cap` or `rect`");
      }
    } else if (tag->IsUint64()) {  // a whole number >= 0 (floats are never IsUint64)
      const std::uint64_t index = tag->GetUint64();
      if (index > 1) return invalidValue(*tag, "variant index 0 <= i < 2");
      rect = index == 1;
    } else {
      return invalidType(*tag, "variant identifier");
    }

    if (!rect) {
      Cap& c = out.emplace<Cap>();
      const std::array<double*, 5> dst{&c.ax, &c.ay, &c.bx, &c.by, &c.r};
      auto field = [&](std::size_t i, const Value& x) { return f64(x, *dst[i]); };
      return v.IsObject() ? fromObject(kCap, v, field) : fromArray(kCap, rest, restCount, field);
    }
    Rect& r = out.emplace<Rect>();
    const std::array<double*, 6> dst{&r.cx, &r.cy, &r.hw, &r.hh, &r.c, &r.s};
    auto field = [&](std::size_t i, const Value& x) { return f64(x, *dst[i]); };
    return v.IsObject() ? fromObject(kRect, v, field) : fromArray(kRect, rest, restCount, field);
  }

  bool input(const Value& v, Input& in) {
    return plain(kInput, v, [&](std::size_t i, const Value& x) {
      switch (i) {
        case 0: return zoneIn(x, in.zone);
        case 1: return numbers(kBoard, x, {&in.board.w, &in.board.h, &in.board.r});
        case 2: return f64(x, in.clearance);
        case 3: return f64(x, in.edge);
        case 4: return f64(x, in.step);
        case 5: return list(x, in.others, [&](const Value& e, Carve& c) { return carve(e, c); });
        case 6: return list(x, in.relief, [&](const Value& e, Shape& s) { return shape(e, s); });
        case 7: return list(x, in.same, [&](const Value& e, SameItem& s) { return sameItem(e, s); });
        default:
          return list(x, in.spokePads, [&](const Value& e, SpokePad& p) {
            return numbers(kSpokePad, e, {&p.x, &p.y, &p.w, &p.h});
          });
      }
    });
  }

  bool zoneIn(const Value& v, ZoneIn& z) {
    return plain(kZoneIn, v, [&](std::size_t i, const Value& x) {
      switch (i) {
        case 0: return list(x, z.pts, [&](const Value& e, Point& p) { return point(e, p); });
        case 1: return f64(x, z.minWidth);
        case 2: return boolean(x, z.thermal);
        case 3: return u32(x, z.spokes);
        default: return f64(x, z.spokeW);
      }
    });
  }

  bool carve(const Value& v, Carve& c) {
    return plain(kCarve, v, [&](std::size_t i, const Value& x) {
      return i == 0 ? shape(x, c.sh) : f64(x, c.c);
    });
  }

  bool sameItem(const Value& v, SameItem& s) {
    return plain(kSameItem, v, [&](std::size_t i, const Value& x) {
      return i == 0 ? string(x, s.id) : shape(x, s.sh);
    });
  }

  // ---- field values ----
  bool f64(const Value& v, double& out) {
    if (!v.IsNumber()) return invalidType(v, "f64");
    out = v.GetDouble();
    return true;
  }

  bool u32(const Value& v, std::uint32_t& out) {
    if (!v.IsNumber() || v.IsDouble()) return invalidType(v, "u32");
    if (!v.IsUint64() || v.GetUint64() > 0xFFFFFFFFu) return invalidValue(v, "u32");
    out = static_cast<std::uint32_t>(v.GetUint64());
    return true;
  }

  bool boolean(const Value& v, bool& out) {
    if (!v.IsBool()) return invalidType(v, "a boolean");
    out = v.IsTrue();
    return true;
  }

  bool string(const Value& v, std::string& out) {
    if (!v.IsString()) return invalidType(v, "a string");
    out.assign(v.GetString(), v.GetStringLength());
    return true;
  }

  template <class T, class F>
  bool list(const Value& v, std::vector<T>& out, F&& element) {
    if (!v.IsArray()) return invalidType(v, "a sequence");
    out.clear();
    out.reserve(cautiousReserve<T>(v.Size()));
    for (const Value* e = v.Begin(); e != v.End(); ++e) {
      if (!element(*e, out.emplace_back())) return false;
    }
    return true;
  }

  bool point(const Value& v, Point& p) {
    if (!v.IsArray()) return invalidType(v, "an array of length 2");
    const std::size_t n = v.Size();
    const Value* e = v.Begin();
    if (n >= 1 && !f64(e[0], p.x)) return false;
    if (n < 2) return invalidLength(n, "an array of length 2");
    if (!f64(e[1], p.y)) return false;
    if (n > 2) return invalidLength(n, inSequence(2));
    return true;
  }
};

}  // namespace

Result<PourReq> decodePourReq(const rapidjson::Value& args) {
  if (!args.IsObject()) return Result<PourReq>::fail(kMissingReq);
  const Value* req = nullptr;
  for (auto m = args.MemberBegin(); m != args.MemberEnd(); ++m) {
    if (textOf(m->name) == "req") req = &m->value;  // the last value wins
  }
  if (!req) return Result<PourReq>::fail(kMissingReq);

  Decoder decoder;
  PourReq out;
  if (!decoder.pourReq(*req, out)) {
    std::string text;
    text.reserve(kWrapper.size() + decoder.message.size());
    text += kWrapper;
    text += decoder.message;
    return Result<PourReq>::fail(std::move(text));
  }
  return out;
}

Result<PourReq> decodePourReqFromBytes() { return Result<PourReq>::fail(kBytesPayload); }

}  // namespace pour
