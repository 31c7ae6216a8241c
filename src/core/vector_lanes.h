/* vector_lanes.h: the vector types of the pixel kernels and of the copy of
 * coefficients into blocks, and their helpers.
 *
 * The compilers' vector extension (the same in GCC and clang): each type
 * becomes SSE2, AVX2 or NEON registers as the target has them.  Changes of
 * element width are written as byte shuffles, which both compilers turn into
 * the target's unpack and pack instructions (a plain conversion between
 * vector types is split into single elements by some compilers).  For C++
 * files of the core only; every function is inlined into its caller.
 */
#ifndef VANTREL_CORE_VECTOR_LANES_H
#define VANTREL_CORE_VECTOR_LANES_H

#include <stdint.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

/* Values of these types are passed only between inlined functions, so the
 * calling convention of wide vectors never matters. */
#pragma GCC diagnostic ignored "-Wpsabi"

#define LANES_INLINE inline __attribute__((always_inline))

namespace lanes {

typedef uint8_t bytes16 __attribute__((vector_size(16)));
typedef uint8_t bytes32 __attribute__((vector_size(32)));
typedef uint16_t words8 __attribute__((vector_size(16)));
typedef int16_t shorts8 __attribute__((vector_size(16)));
typedef int32_t ints4 __attribute__((vector_size(16)));
typedef int32_t ints8 __attribute__((vector_size(32)));

/* The elements of a and b (numbered on from a's) at the given positions:
 * as many as a holds. */
#ifdef __clang__
#define LANES_SHUFFLE(type, a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define LANES_SHUFFLE(type, a, b, ...) __builtin_shuffle(a, b, (type){__VA_ARGS__})
#endif

template <typename V>
LANES_INLINE V load(const void *p)
{
    V v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
LANES_INLINE void store(void *p, V v)
{
    memcpy(p, &v, sizeof v);
}

template <typename V, typename T>
LANES_INLINE V splat(T x)
{
    V v = {};
    return v + x;
}

/* Sixteen bytes as two vectors of eight 16-bit values. */
LANES_INLINE words8 low_words(bytes16 v)
{
    const bytes16 zero = {};
    return (words8)LANES_SHUFFLE(bytes16, v, zero, 0, 16, 1, 16, 2, 16, 3, 16, 4, 16, 5, 16, 6, 16,
                                 7, 16);
}

LANES_INLINE words8 high_words(bytes16 v)
{
    const bytes16 zero = {};
    return (words8)LANES_SHUFFLE(bytes16, v, zero, 8, 16, 9, 16, 10, 16, 11, 16, 12, 16, 13, 16,
                                 14, 16, 15, 16);
}

/* The low bytes of sixteen 16-bit values (each within 0..255). */
LANES_INLINE bytes16 bytes_of(words8 low, words8 high)
{
    return LANES_SHUFFLE(bytes16, (bytes16)low, (bytes16)high, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18,
                         20, 22, 24, 26, 28, 30);
}

/* Bytes 4k..4k+3 of sixteen as 32-bit values. */
template <int k>
LANES_INLINE ints4 quarter_ints(bytes16 v)
{
    const bytes16 zero = {};
    return (ints4)LANES_SHUFFLE(bytes16, v, zero, 4 * k, 16, 16, 16, 4 * k + 1, 16, 16, 16,
                                4 * k + 2, 16, 16, 16, 4 * k + 3, 16, 16, 16);
}

/* The low bytes of sixteen 32-bit values (each within 0..255). */
LANES_INLINE bytes16 bytes_of(ints4 a, ints4 b, ints4 c, ints4 d)
{
    const bytes16 ab = LANES_SHUFFLE(bytes16, (bytes16)a, (bytes16)b, 0, 4, 8, 12, 16, 20, 24, 28,
                                     0, 0, 0, 0, 0, 0, 0, 0);
    const bytes16 cd = LANES_SHUFFLE(bytes16, (bytes16)c, (bytes16)d, 0, 4, 8, 12, 16, 20, 24, 28,
                                     0, 0, 0, 0, 0, 0, 0, 0);
    return LANES_SHUFFLE(bytes16, ab, cd, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
}

/* Eight 32-bit values as 16-bit ones, each beyond -32768..32767 made the
 * nearer end (one instruction where SSE2 has it). */
LANES_INLINE shorts8 saturated_shorts(ints4 a, ints4 b)
{
#ifdef __SSE2__
    return (shorts8)_mm_packs_epi32((__m128i)a, (__m128i)b);
#else
    const ints4 high = splat<ints4>(32767), low = splat<ints4>(-32768);
    const ints4 a_high = a > high, a_low = a < low, b_high = b > high, b_low = b < low;
    a = (a & ~(a_high | a_low)) | (high & a_high) | (low & a_low);
    b = (b & ~(b_high | b_low)) | (high & b_high) | (low & b_low);
    return (shorts8)LANES_SHUFFLE(words8, (words8)a, (words8)b, 0, 2, 4, 6, 8, 10, 12, 14);
#endif
}

/* Whether any lane is not zero. */
LANES_INLINE bool any_lane(shorts8 v)
{
    const ints4 w = (ints4)v;
    return (w[0] | w[1] | w[2] | w[3]) != 0;
}

/* Two halves as one vector, and back. */
LANES_INLINE ints8 join(ints4 low, ints4 high)
{
    ints8 v;
    memcpy(&v, &low, sizeof low);
    memcpy(reinterpret_cast<char *>(&v) + sizeof low, &high, sizeof high);
    return v;
}

LANES_INLINE ints4 low_half(ints8 v)
{
    ints4 h;
    memcpy(&h, &v, sizeof h);
    return h;
}

LANES_INLINE ints4 high_half(ints8 v)
{
    ints4 h;
    memcpy(&h, reinterpret_cast<const char *>(&v) + sizeof h, sizeof h);
    return h;
}

/* Eight signed 16-bit values as 32-bit ones: each placed in the high half
 * of its lane, then shifted down with its sign. */
LANES_INLINE ints8 ints_of_shorts(const int16_t *p)
{
    const bytes16 v = load<bytes16>(p);
    const bytes16 zero = {};
    const bytes16 low = LANES_SHUFFLE(bytes16, v, zero, 16, 16, 0, 1, 16, 16, 2, 3, 16, 16, 4, 5,
                                      16, 16, 6, 7);
    const bytes16 high = LANES_SHUFFLE(bytes16, v, zero, 16, 16, 8, 9, 16, 16, 10, 11, 16, 16, 12,
                                       13, 16, 16, 14, 15);
    return join((ints4)low >> 16, (ints4)high >> 16);
}

} // namespace lanes

#endif /* VANTREL_CORE_VECTOR_LANES_H */
