// make_fixtures OUTDIR [TOOLSDIR]
//
// Writes the small JPEG files that the tests read.  Every file is made in
// process by compressing synthetic, textured pixel data with libjpeg, then,
// where the codec cannot write a layout itself (comments between and after
// scans, a quantisation table defined between scans, a cut-off file), by
// splicing marker segments at the byte level.  The output is the same bytes
// on every run; a file whose content is already right is left alone, and a
// changed one is replaced by rename so that a concurrent reader never sees
// half a file.  TOOLSDIR is accepted for the build's sake and not needed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

typedef std::vector<unsigned char> Bytes;

namespace {

const char *g_outdir = ".";

// ---------------------------------------------------------------- pixels

unsigned mix(unsigned x, unsigned y, unsigned c, unsigned seed) {
  unsigned h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^
               (c + 1) * 0xC2B2AE3Du ^ seed * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// Gradients, a 4-pixel checkerboard with sharp edges and noise: enough
// texture for varied coefficients of both signs in every block.
Bytes make_pixels(int width, int height, int comps, unsigned seed) {
  Bytes px(static_cast<size_t>(width) * height * comps);
  size_t i = 0;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < comps; c++) {
        int v = ((x * (5 + c) + y * (3 + 2 * c) + c * 40) & 127);
        v += (((x >> 2) + (y >> 2) + c) & 1) * 64;
        v += static_cast<int>(mix(x, y, c, seed) & 63);
        px[i++] = static_cast<unsigned char>(v);
      }
  return px;
}

// ---------------------------------------------------------------- compress

struct Image {
  int width, height, comps;
  J_COLOR_SPACE in_space;
  unsigned seed;
};

typedef void (*Setup)(j_compress_ptr cinfo);
typedef void (*Markers)(j_compress_ptr cinfo);

// Compresses an image with the codec's defaults for its input colour space at
// quality 75; `setup` adjusts parameters, `markers` writes markers after the
// file header.  Fatal codec errors end the program, which is what a fixture
// maker should do.
Bytes compress(const Image &im, Setup setup, Markers markers) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  // No trace notes (such as the one for 16-bit tables); warnings still count.
  jerr.trace_level = -1;
  jpeg_create_compress(&cinfo);
  unsigned char *buf = NULL;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = im.width;
  cinfo.image_height = im.height;
  cinfo.input_components = im.comps;
  cinfo.in_color_space = im.in_space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  if (setup)
    setup(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  if (markers)
    markers(&cinfo);
  Bytes px = make_pixels(im.width, im.height, im.comps, im.seed);
  const size_t stride = static_cast<size_t>(im.width) * im.comps;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &px[cinfo.next_scanline * stride];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  if (jerr.num_warnings) {
    fprintf(stderr, "make_fixtures: codec warning while compressing\n");
    exit(1);
  }
  jpeg_destroy_compress(&cinfo);
  Bytes out(buf, buf + size);
  free(buf);
  return out;
}

// ---------------------------------------------------------------- markers

// Layout of a datastream: every marker segment with its offset, and for each
// scan the offset where its entropy-coded data ends.
struct Segment {
  size_t pos;   // offset of the 0xFF of the marker
  size_t end;   // offset after the segment (after the coded data for SOS)
  int marker;
  size_t data_end;  // for SOS: where the scan's coded data ends
};

std::vector<Segment> parse(const Bytes &b) {
  std::vector<Segment> segs;
  if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) {
    fprintf(stderr, "make_fixtures: not a datastream\n");
    exit(1);
  }
  size_t p = 2;
  while (p + 1 < b.size()) {
    if (b[p] != 0xFF) {
      fprintf(stderr, "make_fixtures: no marker at %zu\n", p);
      exit(1);
    }
    Segment s;
    s.pos = p;
    while (p < b.size() && b[p] == 0xFF)
      p++;
    s.marker = b[p++];
    if (s.marker == 0xD9) {
      s.end = s.data_end = p;
      segs.push_back(s);
      break;
    }
    size_t len = (static_cast<size_t>(b[p]) << 8) | b[p + 1];
    p += len;
    s.end = s.data_end = p;
    if (s.marker == 0xDA) {
      // Coded data runs to the next marker that is neither a stuffed zero
      // nor a restart marker.
      while (p + 1 < b.size() &&
             !(b[p] == 0xFF && b[p + 1] != 0x00 &&
               !(b[p + 1] >= 0xD0 && b[p + 1] <= 0xD7)))
        p++;
      s.end = s.data_end = p;
    }
    segs.push_back(s);
  }
  return segs;
}

std::vector<Segment> find(const Bytes &b, int marker) {
  std::vector<Segment> all = parse(b), out;
  for (size_t i = 0; i < all.size(); i++)
    if (all[i].marker == marker)
      out.push_back(all[i]);
  return out;
}

Bytes com_segment(const char *data, size_t len) {
  Bytes s;
  s.push_back(0xFF);
  s.push_back(0xFE);
  s.push_back(static_cast<unsigned char>((len + 2) >> 8));
  s.push_back(static_cast<unsigned char>((len + 2) & 0xFF));
  s.insert(s.end(), data, data + len);
  return s;
}

void insert_at(Bytes &b, size_t pos, const Bytes &what) {
  b.insert(b.begin() + pos, what.begin(), what.end());
}

// Removes the DQT segment that defines table `slot` and returns it.
// The codec writes each table in a segment of its own.
Bytes take_dqt(Bytes &b, int slot) {
  std::vector<Segment> dqt = find(b, 0xDB);
  for (size_t i = 0; i < dqt.size(); i++) {
    if ((b[dqt[i].pos + 4] & 0x0F) == slot &&
        dqt[i].end - dqt[i].pos == size_t(5 + 64 * (1 + (b[dqt[i].pos + 4] >> 4)))) {
      Bytes seg(b.begin() + dqt[i].pos, b.begin() + dqt[i].end);
      b.erase(b.begin() + dqt[i].pos, b.begin() + dqt[i].end);
      return seg;
    }
  }
  fprintf(stderr, "make_fixtures: no DQT segment for slot %d\n", slot);
  exit(1);
}

// ---------------------------------------------------------------- output

bool same_content(const std::string &path, const Bytes &b) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  Bytes old;
  unsigned char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    old.insert(old.end(), buf, buf + n);
  fclose(f);
  return old == b;
}

void emit(const char *name, const Bytes &b) {
  std::string path = std::string(g_outdir) + "/" + name;
  if (same_content(path, b))
    return;
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".tmp%ld", static_cast<long>(getpid()));
  std::string tmp = path + suffix;
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f || (b.size() && fwrite(&b[0], 1, b.size(), f) != b.size()) ||
      fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

// ---------------------------------------------------------------- setups

void set_progressive(j_compress_ptr cinfo) { jpeg_simple_progression(cinfo); }

void set_arithmetic(j_compress_ptr cinfo) { cinfo->arith_code = TRUE; }

void set_444(j_compress_ptr cinfo) {
  for (int c = 0; c < cinfo->num_components; c++)
    cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
}

void set_rgb(j_compress_ptr cinfo) { jpeg_set_colorspace(cinfo, JCS_RGB); }

void set_cmyk(j_compress_ptr cinfo) { jpeg_set_colorspace(cinfo, JCS_CMYK); }

void set_ycck(j_compress_ptr cinfo) { jpeg_set_colorspace(cinfo, JCS_YCCK); }

void set_unknown(j_compress_ptr cinfo) {
  jpeg_set_colorspace(cinfo, JCS_UNKNOWN);
}

// Entries above 255 make the codec write a 16-bit table (and an extended
// sequential frame).  The forward DCT keeps its divisors in 16 bits after
// scaling them by 8, so values are chosen whose scaled low 16 bits stay large:
// they quantise every coefficient at their positions to zero, as intended.
void set_quant16(j_compress_ptr cinfo) {
  UINT16 *q = cinfo->quant_tbl_ptrs[0]->quantval;
  q[63] = 65535;
  q[62] = 40000;
  q[55] = 30000;
  q[47] = 1000;
  q[39] = 300;
}

// Three single-component sequential scans; the third component has a table of
// its own in slot 2.
const jpeg_scan_info kThreeScans[3] = {
    {1, {0, 0, 0, 0}, 0, 63, 0, 0},
    {1, {1, 0, 0, 0}, 0, 63, 0, 0},
    {1, {2, 0, 0, 0}, 0, 63, 0, 0},
};

void set_three_scans(j_compress_ptr cinfo) {
  static const unsigned int table[64] = {
      20, 14, 13, 20, 30, 50, 64, 77, 15, 15, 18, 24, 33, 73, 75, 69,
      18, 17, 20, 30, 50, 72, 86, 70, 18, 21, 28, 36, 64, 109, 100, 78,
      23, 28, 46, 70, 85, 136, 129, 96, 30, 44, 69, 80, 101, 130, 141, 115,
      61, 80, 98, 109, 129, 151, 150, 126, 90, 115, 119, 122, 140, 125, 129, 124};
  jpeg_add_quant_table(cinfo, 2, table, 100, TRUE);
  cinfo->comp_info[2].quant_tbl_no = 2;
  cinfo->scan_info = kThreeScans;
  cinfo->num_scans = 3;
}

void comments_before_scan(j_compress_ptr cinfo) {
  static const char nul[] = "nul\0inside";
  jpeg_write_marker(cinfo, JPEG_COM,
                    reinterpret_cast<const JOCTET *>("first comment"), 13);
  jpeg_write_marker(cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(nul),
                    sizeof nul - 1);
  jpeg_write_marker(cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(""), 0);
}

Bytes tables_only() {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char *buf = NULL;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = 16;
  cinfo.image_height = 16;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_write_tables(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buf, buf + size);
  free(buf);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s OUTDIR [TOOLSDIR]\n", argv[0]);
    return 2;
  }
  g_outdir = argv[1];
  mkdir(g_outdir, 0777);

  const Image gray100 = {100, 75, 1, JCS_GRAYSCALE, 1};
  const Image rgb17 = {17, 17, 3, JCS_RGB, 2};
  const Image rgb48x40 = {48, 40, 3, JCS_RGB, 3};
  const Image rgb64x48 = {64, 48, 3, JCS_RGB, 4};
  const Image rgb32 = {32, 32, 3, JCS_RGB, 5};
  const Image cmyk = {32, 24, 4, JCS_CMYK, 6};
  const Image two = {24, 16, 2, JCS_UNKNOWN, 7};
  const Image gray32 = {32, 32, 1, JCS_GRAYSCALE, 8};

  emit("gray_100x75.jpg", compress(gray100, NULL, NULL));
  // Default sampling of a colour file: luminance 2x2, chrominance 1x1.
  emit("ycc420_17x17.jpg", compress(rgb17, NULL, NULL));
  emit("ycc420_odd_rows.jpg", compress(rgb48x40, NULL, NULL));
  emit("ycc444.jpg", compress(rgb64x48, set_444, NULL));
  emit("progressive.jpg", compress(rgb64x48, set_progressive, NULL));
  emit("arithmetic.jpg", compress(rgb32, set_arithmetic, NULL));
  // Coded in RGB, with an Adobe marker of transform 0.
  emit("rgb_coded.jpg", compress(rgb32, set_rgb, NULL));
  emit("adobe_cmyk.jpg", compress(cmyk, set_cmyk, NULL));
  emit("adobe_ycck.jpg", compress(cmyk, set_ycck, NULL));
  emit("two_component.jpg", compress(two, set_unknown, NULL));
  emit("quant16.jpg", compress(gray32, set_quant16, NULL));

  {
    Bytes b = compress(rgb32, set_progressive, comments_before_scan);
    std::vector<Segment> sos = find(b, 0xDA);
    std::vector<Segment> eoi = find(b, 0xD9);
    const char after[] = "after last scan";
    insert_at(b, eoi[0].pos, com_segment(after, sizeof after - 1));
    const char between[] = "between scans";
    insert_at(b, sos[0].data_end, com_segment(between, sizeof between - 1));
    emit("comments.jpg", b);
  }
  {
    Bytes b = compress(rgb32, set_three_scans, NULL);
    Bytes dqt = take_dqt(b, 2);
    // Without the table anywhere, the third scan refers to a slot that is
    // never filled.
    emit("table_never_defined.jpg", b);
    insert_at(b, find(b, 0xDA)[0].data_end, dqt);
    emit("table_between_scans.jpg", b);
    // The same file with that table put into slot 0, which the first scan
    // has already used with another table, and the third component coded
    // from slot 0: two components share a slot number and not a table.
    const size_t redefined = find(b, 0xDA)[0].data_end;
    b[redefined + 4] = static_cast<unsigned char>(b[redefined + 4] & 0xF0);
    b[find(b, 0xC0)[0].pos + 18] = 0;
    emit("slot_redefined.jpg", b);
  }
  emit("tables_only.jpg", tables_only());
  {
    Bytes b = compress(rgb64x48, NULL, NULL);
    std::vector<Segment> sos = find(b, 0xDA);
    size_t start = sos[0].pos + 2 + ((b[sos[0].pos + 2] << 8) | b[sos[0].pos + 3]);
    size_t cut = start + (sos[0].data_end - start) / 2;
    while (b[cut - 1] == 0xFF)
      cut--;
    b.resize(cut);
    emit("truncated.jpg", b);
  }
  emit("empty.jpg", Bytes());
  emit("one_byte.jpg", Bytes(1, 0xFF));
  {
    const char text[] = "This is a plain text file, not a JPEG image.\n";
    emit("not_jpeg.jpg", Bytes(text, text + sizeof text - 1));
  }
  return 0;
}
