#pragma once
// The one reader of JSON text that comes from a page: the arguments of every
// command (the shell's channel and pour-cli alike).
//
// RapidJSON's own parser is fast, but on hostile text it recurses once per
// nesting level (a body of nested brackets overflows the stack), its
// full-precision number path reads past a table on long numbers and gets
// others wrong, it refuses valid numbers such as 0e400, it lets a lone low
// surrogate escape through, and it stops at a NUL byte as if the text ended
// there. This reader keeps RapidJSON's document model (so every consumer of
// the parsed value is unchanged) and replaces the parse:
// - no recursion: nesting of any depth costs heap, never stack;
// - strict JSON in UTF-8: no overlong forms, no encoded surrogates, nothing
//   beyond U+10FFFF, no lone surrogate escape, nothing after the value;
// - every number becomes the nearest double, except whole numbers written
//   without fraction or exponent that fit a 64-bit integer, which stay
//   integers as in RapidJSON's model; a number that rounds beyond the
//   largest double is refused as RapidJSON refuses it;
// - refusals carry RapidJSON's error codes and, where RapidJSON's parser
//   reports the same fault, the same offset.
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>

namespace shell {

// Reads `text` (by its length; a NUL byte is an ordinary byte) as one JSON
// text into `doc`. On failure `doc` is left as it was and the result names
// the fault and its byte offset; rapidjson::GetParseError_En gives its text.
rapidjson::ParseResult read_json(std::string_view text, rapidjson::Document& doc);

}  // namespace shell
