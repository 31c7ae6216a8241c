// codec_floor: the codec's own work of each vantrel operation, timed alone.
//
//   codec_floor load FILE REPEATS       two jpeg_read_coefficients passes of
//                                       FILE, as a load makes them (the second
//                                       left open)
//   codec_floor load-copy FILE REPEATS  the same, and the first pass's
//                                       coefficients copied into new int32
//                                       arrays as numpy would hold them: the
//                                       least a load that returns arrays costs
//   codec_floor save FILE OUT REPEATS   one jpeg_read_coefficients pass, then
//                                       an optimising jpeg_write_coefficients
//                                       and finish into OUT, progressive
//                                       with the codec's standard progression
//                                       for a progressive FILE, as the
//                                       module's save and Jwrite write it
//   codec_floor memory FILE             peak resident growth of one
//                                       jpeg_read_coefficients pass, in kB
//   codec_floor read FILE REPEATS       one jpeg_read_coefficients pass over
//                                       the file's bytes in memory, released
//   codec_floor decode FILE REPEATS     the codec's decode to pixels (its
//                                       defaults) over the bytes in memory
//   codec_floor write FILE REPEATS      an optimising jpeg_write_coefficients
//                                       of the coefficients read once, into
//                                       memory
//   codec_floor compress FILE REPEATS   the codec's compression of FILE's
//                                       pixels (decoded once, RGB) into
//                                       memory as from_pixels makes it by
//                                       default: quality 75, 4:2:0, islow,
//                                       optimised tables
//
// Each repeat prints one line of seconds: "load T cpu C" (wall and processor
// time), "save T read R write W", or "read|decode|write|compress T faults F" (with
// the minor page faults of the call).
// The work runs in this process REPEATS times in a row, as the benchmark
// driver runs the module's calls, so both see the same allocator behaviour.
// Codec errors end the program (the standard error manager): the inputs are
// the benchmark's own files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

#include <jpeglib.h>

namespace {

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Processor seconds of this process, user and system.
double cpu_now()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

FILE *open_or_die(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (f == NULL) {
        perror(path);
        exit(1);
    }
    return f;
}

// One decompressor with the file's coefficients read; the caller finishes it.
jvirt_barray_ptr *read_pass(const char *path, jpeg_decompress_struct *cinfo,
                            jpeg_error_mgr *jerr, FILE **file)
{
    *file = open_or_die(path, "rb");
    cinfo->err = jpeg_std_error(jerr);
    jpeg_create_decompress(cinfo);
    jpeg_stdio_src(cinfo, *file);
    jpeg_read_header(cinfo, TRUE);
    return jpeg_read_coefficients(cinfo);
}

void end_pass(jpeg_decompress_struct *cinfo, FILE *file)
{
    jpeg_finish_decompress(cinfo);
    jpeg_destroy_decompress(cinfo);
    fclose(file);
}

// New memory for one component's int32 mosaic, advised as numpy 1.16 advises
// its own large arrays (huge pages from 4 MB up), so that the fresh memory
// costs what it costs the module.
int *new_mosaic(size_t count)
{
    const size_t bytes = count * sizeof(int);
    int *p = static_cast<int *>(malloc(bytes));
    if (p == NULL) {
        perror("malloc");
        exit(1);
    }
    if (bytes >= (1u << 22)) {
        const size_t offset = 4096 - reinterpret_cast<size_t>(p) % 4096;
        madvise(reinterpret_cast<char *>(p) + offset, bytes - offset, MADV_HUGEPAGE);
    }
    return p;
}

// The block grid of a component as a row-major mosaic of its 8x8 blocks.
void copy_out(jpeg_decompress_struct *cinfo, jvirt_barray_ptr handle,
              const jpeg_component_info *comp, int *out)
{
    const JDIMENSION wb = comp->width_in_blocks;
    const size_t row_stride = static_cast<size_t>(wb) * DCTSIZE;
    for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
        JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(
            reinterpret_cast<j_common_ptr>(cinfo), handle, by, 1, FALSE);
        int *band = out + static_cast<size_t>(by) * DCTSIZE * row_stride;
        for (int u = 0; u < DCTSIZE; u++) {
            int *dst = band + u * row_stride;
            for (JDIMENSION bx = 0; bx < wb; bx++) {
                const JCOEF *src = row[0][bx] + u * DCTSIZE;
                for (int v = 0; v < DCTSIZE; v++)
                    dst[v] = src[v];
                dst += DCTSIZE;
            }
        }
    }
}

// The seconds of a load's codec work: a first pass read and released, and a
// second pass read and kept open, as the module's block store stays open.
// Releasing the second pass is not counted: the module does it at
// destruction.
double load_once(const char *path, bool copy, double *cpu)
{
    const double t0 = now(), c0 = cpu_now();
    jpeg_decompress_struct first, second;
    jpeg_error_mgr first_err, second_err;
    FILE *file;
    jvirt_barray_ptr *coeffs = read_pass(path, &first, &first_err, &file);
    std::vector<int *> mosaics;
    for (int ci = 0; copy && ci < first.num_components; ci++) {
        const jpeg_component_info *comp = &first.comp_info[ci];
        mosaics.push_back(new_mosaic(static_cast<size_t>(comp->width_in_blocks) *
                                     comp->height_in_blocks * DCTSIZE2));
        copy_out(&first, coeffs[ci], comp, mosaics.back());
    }
    end_pass(&first, file);
    read_pass(path, &second, &second_err, &file);
    fclose(file);
    const double t1 = now();
    *cpu = cpu_now() - c0;
    // The arrays and the store go together, as with the module's object.
    jpeg_finish_decompress(&second);
    jpeg_destroy_decompress(&second);
    for (size_t i = 0; i < mosaics.size(); i++)
        free(mosaics[i]);
    return t1 - t0;
}

void save_once(const char *path, const char *out_path, double *read_s, double *write_s)
{
    const double t0 = now();
    jpeg_decompress_struct src;
    jpeg_error_mgr src_err;
    FILE *in;
    jvirt_barray_ptr *coeffs = read_pass(path, &src, &src_err, &in);
    const double t1 = now();

    FILE *out = open_or_die(out_path, "wb");
    jpeg_compress_struct dst;
    jpeg_error_mgr dst_err;
    dst.err = jpeg_std_error(&dst_err);
    jpeg_create_compress(&dst);
    jpeg_copy_critical_parameters(&src, &dst);
    dst.optimize_coding = TRUE;
    if (src.progressive_mode)
        jpeg_simple_progression(&dst);
    jpeg_stdio_dest(&dst, out);
    jpeg_write_coefficients(&dst, coeffs);
    jpeg_finish_compress(&dst);
    jpeg_destroy_compress(&dst);
    if (fclose(out) != 0) {
        perror(out_path);
        exit(1);
    }
    end_pass(&src, in);
    const double t2 = now();
    *read_s = t1 - t0;
    *write_s = t2 - t1;
}

long minor_faults()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

std::vector<unsigned char> file_bytes(const char *path)
{
    FILE *f = open_or_die(path, "rb");
    std::vector<unsigned char> data;
    unsigned char piece[65536];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0)
        data.insert(data.end(), piece, piece + n);
    fclose(f);
    return data;
}

void start_memory_pass(const std::vector<unsigned char> &data, jpeg_decompress_struct *cinfo,
                       jpeg_error_mgr *jerr)
{
    cinfo->err = jpeg_std_error(jerr);
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(cinfo, TRUE);
}

// One coefficient pass, as the least a load can do.
void read_memory_once(const std::vector<unsigned char> &data)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    start_memory_pass(data, &cinfo, &jerr);
    jpeg_read_coefficients(&cinfo);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

// Pixels decoded into one buffer of rows (malloc'd, the caller frees them).
struct decoded_pixels {
    unsigned char *rows;
    JDIMENSION width, height;
    int components;
};

// The codec's whole decode to pixels, with its defaults.
decoded_pixels decode_memory(const std::vector<unsigned char> &data)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    start_memory_pass(data, &cinfo, &jerr);
    jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    decoded_pixels out = {static_cast<unsigned char *>(malloc(stride * cinfo.output_height)),
                          cinfo.output_width, cinfo.output_height, cinfo.output_components};
    if (out.rows == NULL) {
        perror("malloc");
        exit(1);
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.rows + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

void decode_memory_once(const std::vector<unsigned char> &data)
{
    free(decode_memory(data).rows);
}

// The pixels compressed as from_pixels compresses them by default, into
// memory.
void compress_memory_once(const decoded_pixels &p)
{
    jpeg_compress_struct dst;
    jpeg_error_mgr dst_err;
    dst.err = jpeg_std_error(&dst_err);
    jpeg_create_compress(&dst);
    dst.image_width = p.width;
    dst.image_height = p.height;
    dst.input_components = p.components;
    dst.in_color_space = p.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&dst);
    jpeg_set_quality(&dst, 75, FALSE);
    dst.dct_method = JDCT_ISLOW;
    dst.optimize_coding = TRUE;
    unsigned char *out = NULL;
    unsigned long size = 0;
    jpeg_mem_dest(&dst, &out, &size);
    jpeg_start_compress(&dst, TRUE);
    const size_t stride = static_cast<size_t>(p.width) * p.components;
    while (dst.next_scanline < dst.image_height) {
        JSAMPROW row = p.rows + stride * dst.next_scanline;
        jpeg_write_scanlines(&dst, &row, 1);
    }
    jpeg_finish_compress(&dst);
    jpeg_destroy_compress(&dst);
    free(out);
}

// An optimising write of coefficients already read, into memory.
void write_memory_once(jpeg_decompress_struct *src, jvirt_barray_ptr *coeffs)
{
    jpeg_compress_struct dst;
    jpeg_error_mgr dst_err;
    dst.err = jpeg_std_error(&dst_err);
    jpeg_create_compress(&dst);
    jpeg_copy_critical_parameters(src, &dst);
    dst.optimize_coding = TRUE;
    if (src->progressive_mode)
        jpeg_simple_progression(&dst);
    unsigned char *out = NULL;
    unsigned long size = 0;
    jpeg_mem_dest(&dst, &out, &size);
    jpeg_write_coefficients(&dst, coeffs);
    jpeg_finish_compress(&dst);
    jpeg_destroy_compress(&dst);
    free(out);
}

// Runs one of the in-memory floors REPEATS times, one line each.
int run_memory_floor(const char *mode, const char *path, int repeats)
{
    const std::vector<unsigned char> data = file_bytes(path);
    jpeg_decompress_struct src;
    jpeg_error_mgr src_err;
    jvirt_barray_ptr *coeffs = NULL;
    const bool write = strcmp(mode, "write") == 0;
    const bool compress = strcmp(mode, "compress") == 0;
    if (write) {
        start_memory_pass(data, &src, &src_err);
        coeffs = jpeg_read_coefficients(&src);
    }
    decoded_pixels pixels = {NULL, 0, 0, 0};
    if (compress)
        pixels = decode_memory(data);
    for (int i = 0; i < repeats; i++) {
        const long f0 = minor_faults();
        const double t0 = now();
        if (write)
            write_memory_once(&src, coeffs);
        else if (compress)
            compress_memory_once(pixels);
        else if (strcmp(mode, "decode") == 0)
            decode_memory_once(data);
        else
            read_memory_once(data);
        const double t1 = now();
        printf("%s %.6f faults %ld\n", mode, t1 - t0, minor_faults() - f0);
    }
    if (write) {
        jpeg_finish_decompress(&src);
        jpeg_destroy_decompress(&src);
    }
    free(pixels.rows);
    return 0;
}

long status_kb(const char *field)
{
    FILE *f = open_or_die("/proc/self/status", "r");
    char line[256];
    long value = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != NULL)
        if (strncmp(line, field, n) == 0 && line[n] == ':')
            value = atol(line + n + 1);
    fclose(f);
    return value;
}

int usage(const char *self)
{
    fprintf(stderr,
            "usage: %s load|load-copy|read|decode|write|compress FILE REPEATS | save FILE OUT REPEATS | "
            "memory FILE\n",
            self);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage(argv[0]);
    const char *mode = argv[1];
    const bool copy = strcmp(mode, "load-copy") == 0;
    if ((copy || strcmp(mode, "load") == 0) && argc == 4) {
        const int repeats = atoi(argv[3]);
        for (int i = 0; i < repeats; i++) {
            double cpu;
            const double wall = load_once(argv[2], copy, &cpu);
            printf("load %.6f cpu %.6f\n", wall, cpu);
        }
        return 0;
    }
    if ((strcmp(mode, "read") == 0 || strcmp(mode, "decode") == 0 || strcmp(mode, "write") == 0 ||
         strcmp(mode, "compress") == 0) &&
        argc == 4)
        return run_memory_floor(mode, argv[2], atoi(argv[3]));
    if (strcmp(mode, "save") == 0 && argc == 5) {
        const int repeats = atoi(argv[4]);
        for (int i = 0; i < repeats; i++) {
            double r, w;
            save_once(argv[2], argv[3], &r, &w);
            printf("save %.6f read %.6f write %.6f\n", r + w, r, w);
        }
        return 0;
    }
    if (strcmp(mode, "memory") == 0 && argc == 3) {
        // Resets the peak so that only the pass counts.
        FILE *refs = fopen("/proc/self/clear_refs", "w");
        if (refs != NULL) {
            fputs("5", refs);
            fclose(refs);
        }
        const long base = status_kb("VmRSS");
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr jerr;
        FILE *file;
        read_pass(argv[2], &cinfo, &jerr, &file);
        const long peak = status_kb("VmHWM");
        end_pass(&cinfo, file);
        printf("memory %ld\n", peak - base);
        return 0;
    }
    return usage(argv[0]);
}
