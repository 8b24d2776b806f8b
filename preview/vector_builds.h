#pragma once

// Loops that gain from wider vectors are compiled for AVX2 too, chosen when the program loads.
// Not for AVX-512: its wide vectors gain them nothing, and on processors that lower their clock
// after them they slowed the narrower voice paths rendered next. ThreadSanitizer's runtime is not
// ready when the choice is made, and the instrumented chooser crashes the program before main; a
// build under it keeps the plain version.
#if defined(__SANITIZE_THREAD__) || !(defined(__x86_64__) || defined(_M_X64))
#define VELMORA_EACH_VECTOR_WIDTH __attribute__((flatten))
#else
#define VELMORA_EACH_VECTOR_WIDTH __attribute__((target_clones("avx2", "default"), flatten))
#endif
