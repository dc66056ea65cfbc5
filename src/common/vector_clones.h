// Marks a hot loop to be built twice, for the baseline and for x86-64-v3 (AVX2, FMA), the copy
// picked when the library loads. Such functions are not inlined, so mark whole loops.
// On aarch64 NEON is the baseline, so there is one copy, vectorised with it.
// Sanitizer builds take the baseline copy alone: their runtimes are not up yet when the loader
// resolves the copies.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(QEL_NO_TARGET_CLONES)
#define QEL_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QEL_VECTOR_CLONES
#endif
// The helpers such loops call, inlined into each copy.
#if defined(__GNUC__)
#define QEL_VECTOR_INLINE inline __attribute__((always_inline))
#else
#define QEL_VECTOR_INLINE inline
#endif
// The loop that follows has no dependence between iterations (its arrays do not overlap). Only
// g++ gets the hint: clang (the fuzz build) turns a loop it cannot vectorise into an error.
#if defined(__GNUC__) && !defined(__clang__)
#define QEL_VECTOR_INDEPENDENT _Pragma("GCC ivdep")
#else
#define QEL_VECTOR_INDEPENDENT
#endif
