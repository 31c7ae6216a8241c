/* libjpeg8.h: the codec's header, of the interface the module is written for.
 *
 * Interface 8 (JPEG_LIB_VERSION 80) added functions and fields that the
 * module uses; an older jpeglib.h found first on the include path (a
 * system's 6.2) could compile some files and link the module against the
 * wrong library, so such a header stops the build here.
 */
#ifndef VANTREL_LIBJPEG8_H
#define VANTREL_LIBJPEG8_H

#include <stdio.h>

#include <jpeglib.h>

#if !defined(JPEG_LIB_VERSION) || JPEG_LIB_VERSION < 80
#error "the jpeglib.h found is older than libjpeg's interface 8 (JPEG_LIB_VERSION 80): set VANTREL_LIBJPEG to an interface-8 prefix"
#endif

#endif
