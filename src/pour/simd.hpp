#pragma once
// Whether the kernels take their SSE2 form: the one question every file with
// an intrinsic asks. The TW_SIMD build option turns it off, and a target
// without SSE2 never has it; the plain loops then give the same bytes.
#ifndef TW_SIMD
#error "TW_SIMD is set by the build (the pour target's TW_SIMD option)"
#endif

#if TW_SIMD && (defined(__SSE2__) || defined(_M_X64))
#define POUR_SSE2 1
#include <emmintrin.h>
#else
#define POUR_SSE2 0
#endif
