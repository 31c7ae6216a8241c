/* islow_idct.h: the codec's accurate integer inverse DCT, on rows of blocks.
 *
 * The Loeffler-Ligtenberg-Moschytz factorisation with 13-bit constants, two
 * extra bits kept between the column and the row pass, and the codec's
 * rounding at each descale, so that every sample equals what the codec's
 * decoder makes of the same block.  The codec runs it in 16-bit lanes where
 * the processor has vector units, with saturating packs between the passes
 * and at the end, and a table lookup that wraps in its plain C form: the
 * results agree exactly only while every intermediate value fits the
 * narrowest of these.  A block whose values leave that range is reported,
 * so that the caller can let the codec itself decode the picture.
 * Nothing here knows about the codec's records or about Python.
 */
#ifndef VANTREL_CORE_ISLOW_IDCT_H
#define VANTREL_CORE_ISLOW_IDCT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest magnitude of a dequantised coefficient, and of a value between
 * the passes, that every form of the codec's transform takes exactly: two
 * of them still add up within 16 bits. */
enum { ISLOW_EXACT_LIMIT = 16383 };

/* Where the coefficients of a row of blocks are: block bx starts at
 * first + bx * block_step, and coefficient (u, v) of a block (vertical
 * frequency u, horizontal v) lies u * line_step + v elements after its
 * start.  Elements are int16 or int32. */
typedef struct {
    const void *first;
    size_t block_step, line_step;
    int element_bits; /* 16 or 32 */
} block_row;

/* The inverse DCT of count blocks of row, dequantised with quant (the 64
 * steps in natural order, as the decoder holds them), into 8 rows of
 * count * 8 samples at out, stride bytes apart.  0, or -1 when some block
 * holds a value the codec's decoders do not all treat alike (out is then
 * incomplete). */
int islow_block_row(const block_row *row, size_t count, const uint16_t *quant, uint8_t *out,
                    size_t stride);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_CORE_ISLOW_IDCT_H */
