/*
 * Reads one JSON text into a RapidJSON document without recursing. read_json hands a Reader to
 * Document::Populate, which calls run. run walks the text with a single cursor and makes the
 * document's handler calls in order, while a heap stack of frames counts each open container's
 * members so every End call gets its count. A string without escapes is passed straight from the
 * input; one with escapes is rebuilt in a reused scratch buffer. The first fault records its code
 * and byte offset in result_, and run returns false.
 */
#include "shell/json_reader.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "shell/text.hpp"

namespace shell {
namespace {

using rapidjson::ParseErrorCode;
using rapidjson::SizeType;

// The largest SizeType, the document's type for lengths and member counts. It caps both string
// length and container size.
constexpr std::size_t kMaxSize = std::numeric_limits<SizeType>::max();

// Bytes that stand for themselves inside a string: printable ASCII other
// than the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes below 0x20 and from 0x80 up stay false. Control characters and UTF-8 bytes therefore
  // stop the fast scan in string() and are checked one at a time.
  std::array<bool, 256> t{};
  for (unsigned c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
unsigned byteAt(const char* p) { return static_cast<unsigned char>(*p); }
// Example: U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Four hex digits at `p`, or -1.
long hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit_value(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// For a number that std::from_chars found out of range: whether it is too
// large (rather than too small) for a double. Only the two extremes are out
// of range, so the sign of the decimal exponent of the first significant
// digit decides. The written exponent saturates, as no count of digits comes
// near it.
bool beyondLargest(const char* intBegin, const char* intEnd, const char* fracBegin, const char* fracEnd,
                   const char* expBegin, const char* expEnd) {
  // Once the written exponent reaches 2^50, further digits are ignored, so the value can never
  // overflow: at most 2^50*10+9.
  constexpr std::int64_t kSaturate = std::int64_t{1} << 50;
  std::int64_t exponent = 0;
  bool negative = false;
  const char* e = expBegin;
  if (e != expEnd && (*e == '+' || *e == '-')) negative = *e++ == '-';
  for (; e != expEnd; ++e) {
    if (exponent < kSaturate) exponent = exponent * 10 + (*e - '0');
  }
  if (negative) exponent = -exponent;

  std::int64_t first;  // decimal exponent of the first non-zero digit, before `exponent`
  // An integer part such as "123" gives 2, as in 1.23e2. An integer part of "0" looks into the
  // fraction: "0.005" skips two zeros and gives -3, as in 5e-3.
  if (!(intEnd - intBegin == 1 && *intBegin == '0')) {
    first = (intEnd - intBegin) - 1;
  } else {
    const char* f = fracBegin;
    while (f != fracEnd && *f == '0') ++f;
    first = -((f - fracBegin) + 1);
  }
  // For "1e309", 0+309 > 0 means too large; for "1e-400", -400 means too small.
  return first + exponent > 0;
}

struct Frame {
  // Values completed so far in this container; in an object each member counts once.
  SizeType count;
  bool object;
};

class Reader {
 public:
  // Keeps only pointers into `text`, so the text must outlive run().
  Reader(std::string_view text, rapidjson::Document& doc)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), doc_(doc) {}

  rapidjson::ParseResult result() const { return result_; }

  // Drives the document's handler; true when one whole value was read.
  bool run() {
    // A byte order mark is no part of JSON, but RFC 8259 lets a reader skip
    // one, and RapidJSON's did.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    skipSpace();
    // An empty or all-whitespace text fails as DocumentEmpty at its end offset.
    if (p_ == end_) return fail(rapidjson::kParseErrorDocumentEmpty, p_);
    for (;;) {
      // A value starts at p_.
      switch (p_ == end_ ? '\0' : *p_) {
        case '{':
          ++p_;
          doc_.StartObject();
          skipSpace();
          // An empty object closes at once with count 0 and pushes no frame.
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            doc_.EndObject(0);
            break;
          }
          // The frame is pushed before member() reads the first key, so the value that follows is
          // counted in it.
          stack_.push_back({0, true});
          if (!member()) return false;
          // Goes back to the switch to read the member's value at p_.
          continue;
        case '[':
          ++p_;
          doc_.StartArray();
          skipSpace();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            doc_.EndArray(0);
            break;
          }
          stack_.push_back({0, false});
          continue;
        case '"':
          if (!string(false)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          doc_.Bool(true);
          break;
        case 'f':
          if (!literal("false")) return false;
          doc_.Bool(false);
          break;
        case 'n':
          if (!literal("null")) return false;
          doc_.Null();
          break;
        default:
          if (!number()) return false;
          break;
      }

      // A value ended: close every container it completes.
      for (;;) {
        skipSpace();
        // With the stack empty the root is complete, and only whitespace may follow: "1 2" fails
        // as RootNotSingular at the 2.
        if (stack_.empty()) {
          if (p_ != end_) return fail(rapidjson::kParseErrorDocumentRootNotSingular, p_);
          return true;
        }
        Frame& top = stack_.back();
        if (top.count == kMaxSize) return fail(rapidjson::kParseErrorTermination, p_);
        ++top.count;
        const char c = p_ == end_ ? '\0' : *p_;
        if (c == ',') {
          ++p_;
          skipSpace();
          // In an object, the next key and colon are read right after the comma. A trailing comma,
          // as in {"a":1,}, fails there as ObjectMissName; in an array, [1,] fails when ']' is
          // read as a value.
          if (top.object && !member()) return false;
          // Leaves only the closing loop; the outer loop then reads the next value.
          break;  // the next value
        }
        if (top.object ? c != '}' : c != ']') {
          return fail(top.object ? rapidjson::kParseErrorObjectMissCommaOrCurlyBracket
                                 : rapidjson::kParseErrorArrayMissCommaOrSquareBracket,
                      p_);
        }
        ++p_;
        if (top.object) {
          doc_.EndObject(top.count);
        } else {
          doc_.EndArray(top.count);
        }
        // One value can close several containers. For "[[1]]", after the 1 the inner frame reaches
        // count 1 and closes, then the outer frame does the same and the stack is empty.
        stack_.pop_back();
      }
    }
  }

 private:
  bool fail(ParseErrorCode code, const char* at) {
    result_.Set(code, static_cast<std::size_t>(at - begin_));
    return false;
  }

  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  // An object member's key and colon; its value follows at p_.
  bool member() {
    if (p_ == end_ || *p_ != '"') return fail(rapidjson::kParseErrorObjectMissName, p_);
    if (!string(true)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return fail(rapidjson::kParseErrorObjectMissColon, p_);
    ++p_;
    skipSpace();
    return true;
  }

  bool literal(std::string_view word) {
    // Starts at 1 because the first letter already chose the case. The fault is reported at the
    // first byte that differs, so "trux" fails at the x.
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ + i == end_ || p_[i] != word[i]) return fail(rapidjson::kParseErrorValueInvalid, p_ + i);
    }
    p_ += word.size();
    return true;
  }

  bool string(bool key) {
    const char* q = p_ + 1;
    const char* run = q;  // start of the bytes not yet copied to scratch_
    bool escaped = false;
    for (;;) {
      while (q != end_ && kPlain[byteAt(q)]) ++q;
      if (q == end_) return fail(rapidjson::kParseErrorStringMissQuotationMark, q);
      const unsigned c = byteAt(q);
      if (c == '"') break;
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence_length(q, end_);
        // utf8_sequence_length returns 0 for a sequence it does not accept; an accepted sequence
        // stays in the run and is copied unchanged.
        if (length == 0) return fail(rapidjson::kParseErrorStringInvalidEncoding, q);
        q += length;
        continue;
      }
      if (c != '\\') {
        // A raw control byte fails here: a NUL byte reports MissQuotationMark, the others
        // EscapeInvalid.
        return fail(c == 0 ? rapidjson::kParseErrorStringMissQuotationMark
                           : rapidjson::kParseErrorStringEscapeInvalid,
                    q);
      }
      if (!escaped) {
        escaped = true;
        // scratch_ is cleared only at a string's first escape; strings without escapes never touch
        // it.
        scratch_.clear();
      }
      // Copies the plain run before the backslash, then the decoded escape follows it.
      scratch_.append(run, q);
      if (!escape(q)) return false;
      run = q;
    }
    const char* text = run;
    std::size_t length = static_cast<std::size_t>(q - run);
    if (escaped) {
      scratch_.append(run, q);
      text = scratch_.data();
      length = scratch_.size();
    }
    // Too long a string fails as Termination at its opening quote.
    if (length > kMaxSize) return fail(rapidjson::kParseErrorTermination, p_);
    if (key) {
      // The final true asks the document to copy the text, so it may point into the input or into
      // scratch_, which the next string overwrites.
      doc_.Key(text, static_cast<SizeType>(length), true);
    } else {
      doc_.String(text, static_cast<SizeType>(length), true);
    }
    p_ = q + 1;
    return true;
  }

  // One escape at `q` (its backslash) into scratch_; `q` moves past it.
  bool escape(const char*& q) {
    const char* at = q;
    // A backslash at the very end reads as '\0' and fails as EscapeInvalid.
    const char e = q + 1 == end_ ? '\0' : q[1];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail(rapidjson::kParseErrorStringEscapeInvalid, at);
    }
    if (e != 'u') {
      scratch_ += plain;
      q += 2;
      return true;
    }
    const long unit = hex4(q + 2, end_);
    if (unit < 0) return fail(rapidjson::kParseErrorStringUnicodeEscapeInvalidHex, at);
    q += 6;
    auto cp = static_cast<unsigned>(unit);
    // A low surrogate with no high surrogate before it is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(rapidjson::kParseErrorStringUnicodeSurrogateInvalid, at);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') {
        return fail(rapidjson::kParseErrorStringUnicodeSurrogateInvalid, at);
      }
      const long low = hex4(q + 2, end_);
      if (low < 0) return fail(rapidjson::kParseErrorStringUnicodeEscapeInvalidHex, at);
      if (low < 0xDC00 || low > 0xDFFF) return fail(rapidjson::kParseErrorStringUnicodeSurrogateInvalid, at);
      q += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00);
    }
    appendUtf8(scratch_, cp);
    return true;
  }

  bool number() {
    const char* start = p_;
    const char* q = p_;
    const bool minus = q != end_ && *q == '-';
    if (minus) ++q;
    const char* intBegin = q;
    // A leading 0 ends the integer part, so in "01" the 1 is left over and fails as
    // RootNotSingular or a missing comma.
    if (q != end_ && *q == '0') {
      ++q;
    } else if (q != end_ && *q >= '1' && *q <= '9') {
      while (q != end_ && isDigit(*q)) ++q;
    } else {
      return fail(rapidjson::kParseErrorValueInvalid, q);
    }
    const char* intEnd = q;
    const char* fracBegin = q;
    const char* fracEnd = q;
    if (q != end_ && *q == '.') {
      ++q;
      // "1." and "1.e5" fail as MissFraction.
      if (q == end_ || !isDigit(*q)) return fail(rapidjson::kParseErrorNumberMissFraction, q);
      fracBegin = q;
      while (q != end_ && isDigit(*q)) ++q;
      fracEnd = q;
    }
    const char* expBegin = q;
    const char* expEnd = q;
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      expBegin = q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      // The exponent needs at least one digit after its optional sign: "1e" and "1e+" fail.
      if (q == end_ || !isDigit(*q)) return fail(rapidjson::kParseErrorNumberMissExponent, q);
      while (q != end_ && isDigit(*q)) ++q;
      expEnd = q;
    }
    // p_ moves past the number before it is converted; faults in the conversion are reported at
    // `start`.
    p_ = q;

    // Whole numbers that fit 64 bits stay integers, typed as RapidJSON types
    // them (the value's flags depend on the value alone).
    if (intEnd == q && intEnd - intBegin <= 20) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const char* d = intBegin; d != intEnd && fits; ++d) {
        // Example: 18446744073709551616 (2^64) overflows on its last digit and falls through to
        // the double path.
        fits = !__builtin_mul_overflow(magnitude, 10u, &magnitude) &&
               !__builtin_add_overflow(magnitude, static_cast<unsigned>(*d - '0'), &magnitude);
      }
      // Non-negative integers, 0 included, become Uint64. "-0" has magnitude 0 and takes the next
      // branch, giving Int64 0.
      if (fits && !minus) {
        doc_.Uint64(magnitude);
        return true;
      }
      if (fits && magnitude <= (std::uint64_t{1} << 63)) {
        // ~m+1 negates in unsigned arithmetic, so a magnitude of 2^63 gives the most negative
        // int64 with no signed overflow.
        doc_.Int64(static_cast<std::int64_t>(~magnitude + 1));
        return true;
      }
    }

    double value = 0;
    // Parses from `start`, the minus sign included, over exactly the bytes the grammar accepted.
    const std::from_chars_result r = std::from_chars(start, q, value);
    if (r.ec == std::errc::result_out_of_range) {
      // std::from_chars leaves the value alone when it is out of range.
      if (beyondLargest(intBegin, intEnd, fracBegin, fracEnd, expBegin, expEnd)) {
        return fail(rapidjson::kParseErrorNumberTooBig, start);
      }
      // A number too small for a double becomes a zero that keeps the number's sign.
      value = minus ? -0.0 : 0.0;  // nearer to zero than to the smallest subnormal
    } else if (r.ec != std::errc() || r.ptr != q) {
      return fail(rapidjson::kParseErrorValueInvalid, start);
    }
    doc_.Double(value);
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  rapidjson::Document& doc_;
  // One frame per open container, so depth costs heap memory.
  std::vector<Frame> stack_;
  std::string scratch_;
  // Stays at no error unless fail() sets it.
  rapidjson::ParseResult result_;
};

}  // namespace

rapidjson::ParseResult read_json(std::string_view text, rapidjson::Document& doc) {
  Reader reader(text, doc);
  // Populate passes the document again; the reader already holds it, so the argument is unused.
  auto generate = [&reader](rapidjson::Document&) { return reader.run(); };
  doc.Populate(generate);
  return reader.result();
}

}  // namespace shell
