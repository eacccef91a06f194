// Writing replies of the pour_fill command: compact
// JSON, keys in the order of the reply tables, floats by writeFloat.
//
// The text is written straight into one std::string: a first pass adds up an
// upper bound of the text's length, the string is sized to it once, the
// members are written through a raw pointer and the string is cut to the
// length written.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pour/wire.hpp"
#include "pour/wire_text.hpp"

namespace pour {
namespace {

using wire::kMaxFloatChars;

constexpr std::size_t kMaxU64Chars = 20;
// Everything of a FillPoly besides its rings' points and its touches' texts:
// keys, brackets, area and box. Generous.
constexpr std::size_t kPolyFixedChars = 64 + 5 * (kMaxFloatChars + 1);

// The string is sized once to the sum of these bounds, so they must stay
// close to what is written: mostly coordinates, which are whole nm and
// counted exactly.

// "[" and "]" and, per point, "[x,y]" and the comma before the next one.
std::size_t ringBound(const Ring& ring) {
  std::size_t n = 2;
  for (const Point& pt : ring) n += 4 + wire::floatChars(pt.x) + wire::floatChars(pt.y);
  return n;
}

// The escaped text exactly, plus the quotes and a comma: an id may be as
// long as the page likes, and a bound of the worst case (6 bytes a byte)
// would reserve and clear six times its size.
std::size_t stringBound(const std::string& text) {
  std::size_t n = 3;
  for (const char c : text) n += wire::escapedChars(static_cast<unsigned char>(c));
  return n;
}

class Writer {
 public:
  explicit Writer(std::size_t bound) {
    text_.resize(bound);
    p_ = text_.data();
  }

  std::string finish() && {
    const auto written = static_cast<std::size_t>(p_ - text_.data());
    // The bounds and the writing share their rules; past the end here means
    // they no longer do, and memory is already overwritten.
    if (written > text_.size()) {
      std::fputs("pour: reply text overran its bound\n", stderr);
      std::abort();
    }
    text_.resize(written);
    return std::move(text_);
  }

  void raw(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void ch(char c) { *p_++ = c; }
  void f64(double v) { p_ = wire::writeFloat(p_, v); }
  void u64(std::uint64_t v) { p_ = std::to_chars(p_, p_ + kMaxU64Chars, v).ptr; }

  // A quote, the text, a quote: quote and backslash escaped, control
  // characters as \b \t \n \f \r or \u00XX, everything else as its UTF-8 bytes.
  void str(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p_++ = '"';
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      const std::size_t n = wire::escapedChars(u);
      if (n == 1) {
        *p_++ = c;
        continue;
      }
      *p_++ = '\\';
      if (n == 6) {
        std::memcpy(p_, "u00", 3);
        p_[3] = kHex[u >> 4];
        p_[4] = kHex[u & 0xF];
        p_ += 5;
        continue;
      }
      switch (c) {
        case '\b': *p_++ = 'b'; break;
        case '\t': *p_++ = 't'; break;
        case '\n': *p_++ = 'n'; break;
        case '\f': *p_++ = 'f'; break;
        case '\r': *p_++ = 'r'; break;
        default: *p_++ = c;  // the quote and the backslash stand for themselves
      }
    }
    *p_++ = '"';
  }

  // [[x,y],[x,y],...]; an empty ring is [].
  void ring(const Ring& ring) {
    *p_++ = '[';
    bool first = true;
    for (const Point& pt : ring) {
      if (!first) *p_++ = ',';
      first = false;
      *p_++ = '[';
      p_ = wire::writeFloat(p_, pt.x);
      *p_++ = ',';
      p_ = wire::writeFloat(p_, pt.y);
      *p_++ = ']';
    }
    *p_++ = ']';
  }

 private:
  std::string text_;
  char* p_ = nullptr;
};

}  // namespace

std::string formatFloat(double value) {
  char buf[kMaxFloatChars];
  return std::string(buf, wire::writeFloat(buf, value));
}

std::string writeReply(const PourLimits& limits) {
  Writer w(64 + 2 * kMaxFloatChars + kMaxU64Chars);
  w.raw(R"({"cellBudget":)");
  w.f64(limits.cellBudget);
  w.raw(R"(,"maxCells":)");
  w.f64(limits.maxCells);
  w.raw(R"(,"threads":)");
  w.u64(limits.threads);
  w.ch('}');
  return std::move(w).finish();
}

std::string writeReply(const FillOutput& output) {
  std::size_t bound = 96 + 3 * kMaxFloatChars + 2 * kMaxU64Chars;
  for (const FillPoly& poly : output.polys) {
    bound += kPolyFixedChars + ringBound(poly.outer);
    for (const Ring& hole : poly.holes) bound += ringBound(hole);
    for (const std::string& id : poly.touches) bound += stringBound(id);
  }

  Writer w(bound);
  w.raw(R"({"polys":[)");
  bool firstPoly = true;
  for (const FillPoly& poly : output.polys) {
    if (!firstPoly) w.ch(',');
    firstPoly = false;
    w.raw(R"({"outer":)");
    w.ring(poly.outer);
    w.raw(R"(,"holes":[)");
    for (std::size_t i = 0; i < poly.holes.size(); ++i) {
      if (i) w.ch(',');
      w.ring(poly.holes[i]);
    }
    w.raw(R"(],"area":)");
    w.f64(poly.area);
    w.raw(R"(,"touches":[)");
    for (std::size_t i = 0; i < poly.touches.size(); ++i) {
      if (i) w.ch(',');
      w.str(poly.touches[i]);
    }
    w.raw(R"(],"box":[)");
    for (std::size_t i = 0; i < poly.box.size(); ++i) {
      if (i) w.ch(',');
      w.f64(poly.box[i]);
    }
    w.raw("]}");
  }
  w.raw(R"(],"islands":)");
  w.u64(output.islands);
  w.raw(R"(,"step":)");
  w.f64(output.step);
  w.raw(R"(,"cells":)");
  w.f64(output.cells);
  w.raw(R"(,"area":)");
  w.f64(output.area);
  w.raw(R"(,"spokes":)");
  w.u64(output.spokes);
  w.ch('}');
  return std::move(w).finish();
}

}  // namespace pour
