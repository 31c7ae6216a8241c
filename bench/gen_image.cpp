// gen_image: writes a synthetic, photo-like JPEG file for the benchmarks.
//
//   gen_image OUT.jpg WIDTH HEIGHT baseline|progressive [QUALITY]
//
// The picture is deterministic: smooth shaded regions, objects with hard
// edges, textures of varying frequency and per-pixel grain, so that at
// quality 90 the entropy-coded data is about as dense as a camera photo's
// (a flat or purely periodic picture would code to almost nothing).  The
// file is YCbCr with luminance sampled 2x2 and chrominance 1x1 (the codec's
// default for RGB input), standard Huffman tables for a baseline file and the
// codec's simple progression for a progressive one.  Rows are made one at a
// time, so a large picture needs no pixel buffer.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace {

// xorshift64*: fast, deterministic grain.
struct Rng {
    unsigned long long s;
    explicit Rng(unsigned long long seed) : s(seed ? seed : 1) {}
    unsigned next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return static_cast<unsigned>((s * 2685821657736338717ULL) >> 32);
    }
    // Roughly normal, mean 0, standard deviation about 1.
    float normal()
    {
        unsigned a = next(), b = next();
        int sum = static_cast<int>(a & 0xFFFF) + static_cast<int>(a >> 16) +
                  static_cast<int>(b & 0xFFFF) + static_cast<int>(b >> 16);
        return (sum - 2 * 65535) / 37837.0f;
    }
};

struct Disc {
    float cx, cy, r;
    float rgb[3];
};

unsigned char clamp(float v)
{
    return v < 0 ? 0 : v > 255 ? 255 : static_cast<unsigned char>(v + 0.5f);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: %s OUT.jpg WIDTH HEIGHT baseline|progressive [QUALITY]\n", argv[0]);
        return 2;
    }
    const int width = atoi(argv[2]), height = atoi(argv[3]);
    const bool progressive = strcmp(argv[4], "progressive") == 0;
    if (!progressive && strcmp(argv[4], "baseline") != 0) {
        fprintf(stderr, "%s: mode must be baseline or progressive\n", argv[0]);
        return 2;
    }
    const int quality = argc == 6 ? atoi(argv[5]) : 90;
    if (width < 1 || height < 1 || width > 65500 || height > 65500) {
        fprintf(stderr, "%s: bad size %dx%d\n", argv[0], width, height);
        return 2;
    }
    FILE *out = fopen(argv[1], "wb");
    if (out == NULL) {
        perror(argv[1]);
        return 1;
    }

    // Objects scattered over the picture, scaled with its size.
    Rng layout(12345);
    const float scale = static_cast<float>(width < height ? width : height);
    std::vector<Disc> discs(24);
    for (size_t i = 0; i < discs.size(); i++) {
        Disc &d = discs[i];
        d.cx = (layout.next() % 10000) / 10000.0f * width;
        d.cy = (layout.next() % 10000) / 10000.0f * height;
        d.r = (0.03f + (layout.next() % 1000) / 1000.0f * 0.18f) * scale;
        for (int c = 0; c < 3; c++)
            d.rgb[c] = static_cast<float>(layout.next() % 200) - 100.0f;
    }

    // Separable parts of the shading and texture, once per column.
    std::vector<float> colwave(width), colfine(width);
    for (int x = 0; x < width; x++) {
        const float u = static_cast<float>(x) / width;
        colwave[x] = std::sin(u * 7.1f) * 40.0f + std::sin(u * 23.0f + 1.3f) * 12.0f;
        colfine[x] = std::sin(x * 0.61f);
    }

    struct jpeg_compress_struct cinfo;
    struct jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);

    Rng grain(987654321);
    std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; y++) {
        const float v = static_cast<float>(y) / height;
        const float rowwave = std::sin(v * 5.3f + 0.7f) * 35.0f;
        const float rowfine = std::cos(y * 0.47f);
        // The discs this row crosses.
        std::vector<const Disc *> hits;
        for (size_t i = 0; i < discs.size(); i++)
            if (std::fabs(y - discs[i].cy) < discs[i].r)
                hits.push_back(&discs[i]);
        for (int x = 0; x < width; x++) {
            float rgb[3] = {120.0f + rowwave + colwave[x], 110.0f + 0.6f * rowwave - 0.4f * colwave[x],
                            100.0f - 0.5f * rowwave + 0.8f * colwave[x]};
            // Texture: fine ripples stronger towards the lower right, as
            // foliage or fabric would be.
            const float tex = colfine[x] * rowfine * (6.0f + 18.0f * (x + y) / (width + height));
            float offset[3] = {0, 0, 0};
            for (size_t i = 0; i < hits.size(); i++) {
                const float dx = x - hits[i]->cx, dy = y - hits[i]->cy;
                if (dx * dx + dy * dy < hits[i]->r * hits[i]->r)
                    for (int c = 0; c < 3; c++)
                        offset[c] = hits[i]->rgb[c];
            }
            const float g = grain.normal() * 7.0f;
            unsigned char *p = &row[static_cast<size_t>(x) * 3];
            for (int c = 0; c < 3; c++)
                p[c] = clamp(rgb[c] + offset[c] + tex + g + grain.normal() * 2.5f);
        }
        JSAMPROW rows[1] = {&row[0]};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
