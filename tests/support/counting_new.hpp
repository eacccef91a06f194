#pragma once
// Replaces the global operator new/delete of the executable that includes it
// (include it from exactly one source file), counting every allocation so a
// test or benchmark can show that a piece of code makes none.
#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> g_allocations{0};

// Out of line, new and delete alike: once inlined, GCC pairs malloc and free
// with the callers' new and delete expressions and reports a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
