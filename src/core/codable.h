/* codable.h: whether a frame's coefficients fit what a Huffman-coded file of
 * 8-bit samples codes, before the codec codes them.
 *
 * The codec's Huffman coders stop with "DCT coefficient out of range" (and
 * no place) at an AC coefficient beyond +-1023 or a DC difference beyond
 * +-2047, the magnitude categories such a file has; the check here finds the
 * first one, in the order the codec would come to it, so that the caller can
 * name the component and the block.  Nothing here knows about Python.
 */
#ifndef VANTREL_CODABLE_H
#define VANTREL_CODABLE_H

#include "libjpeg8.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { CODABLE_AC_LIMIT = 1023, CODABLE_DC_DIFFERENCE_LIMIT = 2047 };

typedef struct {
    int component;
    unsigned long block_row, block_column;
    int value;
    int is_dc;      /* else an AC coefficient */
    int difference;      /* of a DC coefficient: from the DC coded before it,
                          * both shifted by the point transform */
    int point_transform; /* Al of the scan that codes it first */
} uncodable_coefficient;

/* From inside a trapped compression, once jpeg_write_coefficients has set
 * the codec's block counts and scan script and the blocks are in arrays:
 * 0 when every coefficient can be coded (or the frame is arithmetic-coded,
 * which has no such limits), else 1 with *found.  First every block's AC
 * coefficients, component by component in block order, each shifted by the
 * point transform of the scan that codes it first; then, scan by scan, the
 * DC differences of each scan that codes DC first, in its MCU order, the
 * predictor reset at each restart. */
int find_uncodable(j_compress_ptr cinfo, jvirt_barray_ptr *arrays, uncodable_coefficient *found);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_CODABLE_H */
