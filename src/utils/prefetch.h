// Cache hints for lookups whose addresses are known some steps ahead.
//
// The hints are asm statements rather than __builtin_prefetch: GCC may drop
// a loop whose only effect is a __builtin_prefetch (a loop without side
// effects may be removed whole), and a probe that stops at the first
// matching cell is such a loop.
#pragma once

#include <cstddef>

namespace larkspan {

// Starts loading the cache line of `p`. Never faults, whatever `p` is (null
// included: the address goes in a register, nothing is dereferenced).
inline void prefetch_line(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
    __builtin_prefetch(p);
#endif
}

// The lines of an object of `bytes` bytes at `p` (at most two lines long:
// small values straddle at most one line boundary).
inline void prefetch_object(const void *p, size_t bytes) {
    prefetch_line(p);
    prefetch_line(static_cast<const char *>(p) + bytes - 1);
}

// Every line of the `bytes` bytes at `p`.
inline void prefetch_range(const void *p, size_t bytes) {
    const char *c = static_cast<const char *>(p);
    for (size_t at = 0; at < bytes; at += 64) prefetch_line(c + at);
    if (bytes > 0) prefetch_line(c + bytes - 1);
}

}  // namespace larkspan
