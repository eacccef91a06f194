#pragma once
// The pour_fill wire format: decoding the command's argument into a PourReq,
// and writing replies as compact JSON.
#include <string>

#include <rapidjson/document.h>

#include "pour/records.hpp"
#include "pour/result.hpp"

namespace pour {

// The argument object exactly as the shell parsed it (RapidJSON keeps a key
// written twice as two members; the decoder honours the last one). Every
// refusal is the full "invalid args `req` for command `pour_fill`: ..." text,
// or the bare "missing required key" text.
Result<PourReq> decodePourReq(const rapidjson::Value& args);

// The argument reached the command as raw bytes instead of JSON.
Result<PourReq> decodePourReqFromBytes();

std::string writeReply(const PourLimits& limits);
std::string writeReply(const FillOutput& output);

// The float text of the writing rules (40000000.0, -0.0, 1e+16, 2e-7, null),
// shared with the decoder's "floating point `4.0`" texts.
std::string formatFloat(double value);

// Flags for RapidJSON's own parser where tests and benchmarks read short,
// shallow texts they wrote themselves: full-precision doubles (the default
// parser may be one ulp off), nothing beyond strict JSON. Text from a page
// goes through shell::read_json, which also takes hostile text.
inline constexpr unsigned kJsonParseFlags = rapidjson::kParseFullPrecisionFlag;

}  // namespace pour
