/* changes.h: coefficients as the differences from a block store.
 *
 * A component's coefficients are compared with an open store's, in the
 * store's mosaic layout (store_export_component: block (bx, by) at rows
 * 8 by.., columns 8 bx.., natural order), and what differs is coded
 * compactly: for each coefficient that differs, in increasing mosaic
 * order, the gap since the last one and the difference, both as base-128
 * varints (the difference zigzag-coded).  An edit of a few coefficients
 * codes in a few bytes each, and the coding is the same on every machine.
 * Nothing here knows about Python.
 */
#ifndef VANTREL_CORE_CHANGES_H
#define VANTREL_CORE_CHANGES_H

#include <stddef.h>
#include <stdint.h>

#include "byte_buffer.h"
#include "store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The differences of mosaic from component comp of the open store base,
 * appended to out (null: only counted), up to limit of them (0: all).
 * The count found, or -1 with the trap's message when the codec failed,
 * or -2 when there was no memory. */
long changes_of_mosaic(jpeg_stuff *base, int comp, const int32_t *mosaic, byte_buffer *out,
                       long limit, codec_trap *trap);

/* Applies coded differences to a mosaic of count values: 0, or -1 when the
 * data is not a coding of differences within the mosaic and int32 (the
 * mosaic may then be partly changed). */
int changes_apply_to_mosaic(int32_t *mosaic, size_t count, const unsigned char *data, size_t size);

/* Applies coded differences to component comp of an open store: 0; -1 with
 * the trap's message when the codec failed; -2 when the data is not a
 * coding of differences within the component and 16 bits. */
int changes_apply_to_store(jpeg_stuff *store, int comp, const unsigned char *data, size_t size,
                           codec_trap *trap);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_CORE_CHANGES_H */
