/* coefficients.h: reading a coefficient mosaic at its own width.
 *
 * A mosaic holds int32, int64 or uint64 values (the caller keeps any
 * narrower integer array as int32, and only wider ones as they are).
 * Every reader of one, the census of symbols and the copy into the codec's
 * blocks, goes through these: a value is taken at its width, so a large
 * int64 is never read as the low half of itself.  C++ only; nothing here
 * knows about Python.
 */
#ifndef VANTREL_COEFFICIENTS_H
#define VANTREL_COEFFICIENTS_H

#include <stdint.h>
#include <stdio.h>

#include "census.h"

/* The value as an int32, beyond its range the nearest end of it: a value a
 * block cannot hold stays one. */
inline int32_t coef_int32(int32_t v) { return v; }
inline int32_t coef_int32(int16_t v) { return v; }
inline int32_t coef_int32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}
inline int32_t coef_int32(uint64_t v)
{
    return v > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
}

/* Whether a 16-bit block cannot hold the value. */
inline bool coef_outside_16_bits(int32_t v) { return static_cast<uint32_t>(v) + 32768u > 65535u; }
inline bool coef_outside_16_bits(int64_t v) { return static_cast<uint64_t>(v) + 32768u > 65535u; }
inline bool coef_outside_16_bits(uint64_t v) { return v > 32767u; }

/* The value in decimal, for a message. */
inline void coef_format(char *text, size_t size, int32_t v) { snprintf(text, size, "%d", static_cast<int>(v)); }
inline void coef_format(char *text, size_t size, int64_t v)
{
    snprintf(text, size, "%lld", static_cast<long long>(v));
}
inline void coef_format(char *text, size_t size, uint64_t v)
{
    snprintf(text, size, "%llu", static_cast<unsigned long long>(v));
}

#endif /* VANTREL_COEFFICIENTS_H */
