/* islow_idct.cpp: the accurate integer inverse DCT, eight lanes at a time.
 *
 * One vector holds a row of a block (eight 32-bit lanes: one AVX2 register,
 * two SSE2 or NEON ones), so the column pass works on whole rows; a
 * transpose turns the block for the row pass and back for the output.
 */
#include "islow_idct.h"

#include <string.h>

#include "vector_lanes.h"

namespace {

typedef lanes::ints8 lanes8;
#define INLINE LANES_INLINE

/* The factorisation's constants in 13 fractional bits. */
const int CONST_BITS = 13, PASS1_BITS = 2;
constexpr int32_t fixed(double x)
{
    return static_cast<int32_t>(x * (1 << CONST_BITS) + 0.5);
}
const int32_t F_0_298 = fixed(0.298631336), F_0_390 = fixed(0.390180644),
              F_0_541 = fixed(0.541196100), F_0_765 = fixed(0.765366865),
              F_0_899 = fixed(0.899976223), F_1_175 = fixed(1.175875602),
              F_1_501 = fixed(1.501321110), F_1_847 = fixed(1.847759065),
              F_1_961 = fixed(1.961570560), F_2_053 = fixed(2.053119869),
              F_2_562 = fixed(2.562915447), F_3_072 = fixed(3.072711026);

const int32_t EXACT_LIMIT = ISLOW_EXACT_LIMIT;
/* The plain form limits a sample through a table that wraps outside
 * -512..511 (before the level shift); the vector forms saturate. */
const int32_t SAMPLE_LOW = -512, SAMPLE_HIGH = 511;

INLINE lanes8 splat8(int32_t v)
{
    return lanes::splat<lanes8>(v);
}

/* Lanes whose value lies outside -limit..limit, as all ones. */
INLINE lanes8 outside(lanes8 v, int32_t limit)
{
    return (v < -limit) | (v > limit);
}

INLINE lanes8 load8(const int32_t *p)
{
    return lanes::load<lanes8>(p);
}

INLINE lanes8 load8(const int16_t *p)
{
    return lanes::ints_of_shorts(p);
}

#define SHUFFLE(a, b, ...) LANES_SHUFFLE(lanes8, a, b, __VA_ARGS__)

/* m[i] lane j becomes m[j] lane i: pairs of 32-bit lanes, then of 64-bit
 * pairs, then halves. */
INLINE void transpose(lanes8 m[8])
{
    lanes8 a[8], b[8];
    for (int i = 0; i < 8; i += 2) {
        a[i] = SHUFFLE(m[i], m[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        a[i + 1] = SHUFFLE(m[i], m[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4)
        for (int k = 0; k < 2; k++) {
            b[i + k] = SHUFFLE(a[i + k], a[i + k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            b[i + k + 2] = SHUFFLE(a[i + k], a[i + k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    /* b[0] holds rows 0..3 at columns 0 and 4, b[2] columns 1 and 5, b[1]
     * columns 2 and 6, b[3] columns 3 and 7; b[4..7] the same of rows 4..7. */
    static const int order[4] = {0, 2, 1, 3};
    for (int c = 0; c < 4; c++) {
        const lanes8 top = b[order[c]], bottom = b[order[c] + 4];
        m[c] = SHUFFLE(top, bottom, 0, 1, 2, 3, 8, 9, 10, 11);
        m[c + 4] = SHUFFLE(top, bottom, 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

/* One 1-D pass over eight lanes at once: in[k] is frequency k, out[k]
 * sample k, scaled up by 2^(CONST_BITS + shift) and rounded off by shift
 * bits. */
INLINE void pass(const lanes8 in[8], lanes8 out[8], int shift)
{
    /* Even part: frequencies 0, 2, 4, 6. */
    const lanes8 z1 = (in[2] + in[6]) * F_0_541;
    const lanes8 even2 = z1 - in[6] * F_1_847;
    const lanes8 even3 = z1 + in[2] * F_0_765;
    const lanes8 even0 = (in[0] + in[4]) << CONST_BITS;
    const lanes8 even1 = (in[0] - in[4]) << CONST_BITS;
    const lanes8 t10 = even0 + even3, t13 = even0 - even3;
    const lanes8 t11 = even1 + even2, t12 = even1 - even2;

    /* Odd part: frequencies 7, 5, 3, 1. */
    lanes8 o0 = in[7], o1 = in[5], o2 = in[3], o3 = in[1];
    lanes8 s1 = o0 + o3, s2 = o1 + o2, s3 = o0 + o2, s4 = o1 + o3;
    const lanes8 s5 = (s3 + s4) * F_1_175;
    o0 *= F_0_298;
    o1 *= F_2_053;
    o2 *= F_3_072;
    o3 *= F_1_501;
    s1 *= -F_0_899;
    s2 *= -F_2_562;
    s3 = s3 * -F_1_961 + s5;
    s4 = s4 * -F_0_390 + s5;
    o0 += s1 + s3;
    o1 += s2 + s4;
    o2 += s2 + s3;
    o3 += s1 + s4;

    const lanes8 round = splat8(1 << (shift - 1));
    out[0] = (t10 + o3 + round) >> shift;
    out[7] = (t10 - o3 + round) >> shift;
    out[1] = (t11 + o2 + round) >> shift;
    out[6] = (t11 - o2 + round) >> shift;
    out[2] = (t12 + o1 + round) >> shift;
    out[5] = (t12 - o1 + round) >> shift;
    out[3] = (t13 + o0 + round) >> shift;
    out[4] = (t13 - o0 + round) >> shift;
}

/* One block: the lanes of any value outside what the codec's forms agree
 * on, as all ones (the block's samples are then not to be used). */
template <typename T>
INLINE lanes8 inverse_block(const T *block, size_t line_step, const lanes8 quant[8], uint8_t *out,
                           size_t stride)
{
    lanes8 m[8], w[8], bad = splat8(0);
    for (int u = 0; u < 8; u++) {
        const lanes8 c = load8(block + u * line_step);
        /* Checked before the product, which could wrap for int32 input. */
        bad |= outside(c, EXACT_LIMIT);
        m[u] = c * quant[u];
        bad |= outside(m[u], EXACT_LIMIT);
    }
    pass(m, w, CONST_BITS - PASS1_BITS);
    for (int y = 0; y < 8; y++)
        bad |= outside(w[y], EXACT_LIMIT);
    transpose(w);
    pass(w, m, CONST_BITS + PASS1_BITS + 3);
    for (int x = 0; x < 8; x++) {
        bad |= (m[x] < SAMPLE_LOW) | (m[x] > SAMPLE_HIGH);
        const lanes8 s = m[x] + 128;
        m[x] = s < 0 ? splat8(0) : s > 255 ? splat8(255) : s;
    }
    transpose(m);
    for (int y = 0; y < 8; y += 2) {
        const lanes::bytes16 two = lanes::bytes_of(lanes::low_half(m[y]), lanes::high_half(m[y]),
                                                   lanes::low_half(m[y + 1]),
                                                   lanes::high_half(m[y + 1]));
        memcpy(out + y * stride, &two, 8);
        memcpy(out + (y + 1) * stride, reinterpret_cast<const char *>(&two) + 8, 8);
    }
    return bad;
}

template <typename T>
INLINE int inverse_row(const block_row *row, size_t count, const uint16_t *quant, uint8_t *out,
                       size_t stride)
{
    lanes8 q[8];
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++)
            q[u][v] = quant[8 * u + v];
    const T *first = static_cast<const T *>(row->first);
    lanes8 bad = splat8(0);
    for (size_t bx = 0; bx < count; bx++)
        bad |= inverse_block(first + bx * row->block_step, row->line_step, q, out + 8 * bx, stride);
    for (int i = 0; i < 8; i++)
        if (bad[i])
            return -1;
    return 0;
}

INLINE int inverse_any(const block_row *row, size_t count, const uint16_t *quant, uint8_t *out,
                       size_t stride)
{
    return row->element_bits == 16 ? inverse_row<int16_t>(row, count, quant, out, stride)
                                   : inverse_row<int32_t>(row, count, quant, out, stride);
}

/* Built twice on x86-64: for any processor, and for AVX2 (one register a
 * row), chosen at the call where the processor has it. */
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) int inverse_wide(const block_row *row, size_t count,
                                                 const uint16_t *quant, uint8_t *out,
                                                 size_t stride)
{
    return inverse_any(row, count, quant, out, stride);
}

int inverse_narrow(const block_row *row, size_t count, const uint16_t *quant, uint8_t *out,
                   size_t stride)
{
    return inverse_any(row, count, quant, out, stride);
}
#endif

} // namespace

int islow_block_row(const block_row *row, size_t count, const uint16_t *quant, uint8_t *out,
                    size_t stride)
{
#if defined(__GNUC__) && defined(__x86_64__)
    static const int wide = __builtin_cpu_supports("avx2");
    return wide ? inverse_wide(row, count, quant, out, stride)
                : inverse_narrow(row, count, quant, out, stride);
#else
    return inverse_any(row, count, quant, out, stride);
#endif
}
