// pixels_floor: the codec's own work behind to_pixels and from_pixels, in
// memory, for bench/pixels.py.
//
//   pixels_floor decode IN.jpg REPEATS
//       decodes the file (read into memory first) to pixels REPEATS times
//   pixels_floor compress IN.pnm QUALITY HxV optimize|plain REPEATS
//       compresses the PGM/PPM's pixels into memory REPEATS times, set up as
//       the codec's compressor program sets itself up
//
// Each repeat's wall time in seconds is printed on a line of its own.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include <jpeglib.h>

namespace {

// Reads the monotonic clock, whose zero point is arbitrary, so only the difference of two calls
// means anything; setting the system date does not disturb it.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Gathers the file in 64 kB pieces, so its size need not be known first. A path that won't open
// ends the program with status 1.
std::vector<unsigned char> read_file(const char *path)
{
    std::vector<unsigned char> data;
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        perror(path);
        exit(1);
    }
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

// Each decode fills a picture of its own, as a caller gets a new one.
void decode_once(const std::vector<unsigned char> &jpeg)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The standard error manager exits the process on a fatal codec error, which is why no call
    // below has its result checked.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    // The output dimensions are valid only once jpeg_start_decompress has run. A 640-pixel-wide
    // RGB picture gives a stride of 1920 bytes.
    const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    unsigned char *pixels = static_cast<unsigned char *>(malloc(stride * cinfo.output_height));
    // The codec may deliver fewer rows than asked, so the row pointers are rebuilt from
    // output_scanline on each turn. For 100 rows, the request shrinks to 4 once 96 are done.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[16];
        JDIMENSION want = cinfo.output_height - cinfo.output_scanline;
        if (want > 16)
            want = 16;
        for (JDIMENSION i = 0; i < want; i++)
            rows[i] = pixels + (cinfo.output_scanline + i) * stride;
        jpeg_read_scanlines(&cinfo, rows, want);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    free(pixels);
}

struct picture {
    int width, height, components;
    std::vector<unsigned char> pixels;
};

picture read_pnm(const char *path)
{
    std::vector<unsigned char> data = read_file(path);
    picture p;
    int maxval, used = 0;
    char magic[3] = {0};
    // %n stores the count of characters consumed and does not add to the result, hence the
    // comparison with 4.
    if (sscanf(reinterpret_cast<const char *>(data.data()), "%2s %d %d %d%n", magic, &p.width,
               &p.height, &maxval, &used) != 4 || maxval != 255) {
        fprintf(stderr, "%s: not an 8-bit PGM or PPM\n", path);
        exit(1);
    }
    p.components = strcmp(magic, "P6") == 0 ? 3 : 1;
    // One whitespace byte separates the maxval from the samples. For "P6 640 480 255" and a
    // newline, used is 14 and the samples begin at offset 15.
    p.pixels.assign(data.begin() + used + 1, data.end());
    return p;
}

void compress_once(const picture &p, int quality, int h, int v, bool optimize)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // A null buffer of size 0 makes the memory destination allocate its own, which is released
    // with free below.
    unsigned char *out = NULL;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = p.width;
    cinfo.image_height = p.height;
    cinfo.input_components = p.components;
    cinfo.in_color_space = p.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space already set, and resets the sampling factors, so the override of
    // component 0 must come after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, FALSE);
    // Chrominance keeps its default 1x1, so 2x1 here halves its width only. Grayscale ignores h
    // and v.
    if (p.components == 3) {
        cinfo.comp_info[0].h_samp_factor = h;
        cinfo.comp_info[0].v_samp_factor = v;
    }
    cinfo.optimize_coding = optimize ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = static_cast<size_t>(p.width) * p.components;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&p.pixels[cinfo.next_scanline * stride]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Completes any remaining passes, including the coding deferred by optimised tables, so it
    // belongs within the timed call.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    free(out);
}

int usage(const char *self)
{
    fprintf(stderr, "usage: %s decode IN.jpg REPEATS | compress IN.pnm QUALITY HxV optimize|plain REPEATS\n",
            self);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "decode") == 0) {
        // The file is read before the loop, keeping disk time out of the figures.
        const std::vector<unsigned char> jpeg = read_file(argv[2]);
        for (int i = 0, n = atoi(argv[3]); i < n; i++) {
            const double start = now();
            decode_once(jpeg);
            printf("%.6f\n", now() - start);
        }
        return 0;
    }
    int h, v;
    // The argument count is tested first, so argv[4] is read only when present; h and v are used
    // only if both were parsed.
    if (argc == 7 && strcmp(argv[1], "compress") == 0 && sscanf(argv[4], "%dx%d", &h, &v) == 2) {
        const picture p = read_pnm(argv[2]);
        for (int i = 0, n = atoi(argv[6]); i < n; i++) {
            const double start = now();
            compress_once(p, atoi(argv[3]), h, v, strcmp(argv[5], "optimize") == 0);
            printf("%.6f\n", now() - start);
        }
        return 0;
    }
    return usage(argv[0]);
}
