/* store_test.cpp: unit tests of the block store (src/core/store.cpp), called directly.
 *
 * Coefficients are checked against a reader of the test's own that uses only
 * the codec's public interface.  Input files come from the fixture directory
 * (VANTREL_FIXTURES, by default build/fixtures under the working directory);
 * the few byte layouts no fixture has are written into a temporary directory.
 */
#include <gtest/gtest.h>

#include <ctype.h>
#include <limits.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "layout.h"
#include "store.h"

namespace {

/* --- files ------------------------------------------------------------ */

std::string fixture(const char *name)
{
    const char *dir = getenv("VANTREL_FIXTURES");
    return std::string(dir != NULL && *dir != '\0' ? dir : "build/fixtures") + "/" + name;
}

bool read_file(const std::string &path, std::string *bytes)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return false;
    bytes->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes->append(buf, n);
    fclose(f);
    return true;
}

std::string file_bytes(const std::string &path)
{
    std::string bytes;
    EXPECT_TRUE(read_file(path, &bytes)) << "cannot read " << path;
    return bytes;
}

/* A temporary directory for the files one test writes, removed afterwards. */
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/store_test.XXXXXX";
        const char *made = mkdtemp(tmpl);
        EXPECT_TRUE(made != NULL);
        dir_ = made != NULL ? made : "/tmp";
    }
    ~TempDir()
    {
        for (size_t i = 0; i < files_.size(); ++i)
            unlink(files_[i].c_str());
        rmdir(dir_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string path(const char *name)
    {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }
    std::string write(const char *name, const std::string &bytes)
    {
        const std::string p = path(name);
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_TRUE(f != NULL);
        if (f != NULL) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return p;
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

/* What reached file descriptors 1 and 2 while fn ran, the C library's
 * buffers included.  Nothing may assert inside fn: gtest prints to fd 1. */
struct Printed {
    std::string out, err;
};

template <class Fn>
Printed capture(Fn fn)
{
    const int fds[2] = {1, 2};
    int saved[2];
    FILE *sinks[2];
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 2; ++i) {
        sinks[i] = tmpfile();
        saved[i] = dup(fds[i]);
        dup2(fileno(sinks[i]), fds[i]);
    }
    fn();
    fflush(stdout);
    fflush(stderr);
    std::string text[2];
    for (int i = 0; i < 2; ++i) {
        dup2(saved[i], fds[i]);
        close(saved[i]);
        rewind(sinks[i]);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, sinks[i])) > 0)
            text[i].append(buf, n);
        fclose(sinks[i]);
    }
    Printed p;
    p.out = text[0];
    p.err = text[1];
    return p;
}

/* --- the store under test --------------------------------------------- */

/* A store record that releases whatever it holds: an open store is closed, a
 * failed open destroyed as the caller must.  Never moved, since cinfo.err
 * points into it. */
struct Store {
    jpeg_stuff s;
    Store() : s() {}
    ~Store()
    {
        closejpeg(&s);
        if (s.cinfo.mem != NULL)
            jpeg_destroy_decompress(&s.cinfo);
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
};

/* readjpeg on a file whose stream is closed right after the call: the store
 * never reads it again.  -2 when the file cannot be opened. */
int8_t open_store(jpeg_stuff *s, const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL) {
        ADD_FAILURE() << "cannot open " << path << " (make fixtures writes it)";
        return -2;
    }
    const int8_t status = readjpeg(f, s);
    fclose(f);
    return status;
}

int8_t write_store(jpeg_stuff *s, const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == NULL) {
        ADD_FAILURE() << "cannot create " << path;
        return -2;
    }
    const int8_t status = writejpeg(f, s);
    fclose(f);
    return status;
}

/* --- reference reader over the plain codec ----------------------------- */

struct RefComponent {
    int id, h_samp, v_samp;
    JDIMENSION width, height; /* in blocks */
    std::vector<UINT16> quant;
    std::vector<JCOEF> coefs; /* height rows of width blocks */

    JCOEF *block(JDIMENSION x, JDIMENSION y)
    {
        return &coefs[(static_cast<size_t>(y) * width + x) * DCTSIZE2];
    }
};

struct RefImage {
    JDIMENSION width, height;
    int color_space;
    std::vector<RefComponent> comps;
};

struct RefTrap {
    struct jpeg_error_mgr pub;
    jmp_buf env;
};

void ref_error_exit(j_common_ptr cinfo)
{
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    fprintf(stderr, "reference reader: %s\n", message);
    longjmp(reinterpret_cast<RefTrap *>(cinfo->err)->env, 1);
}

/* The trapped part: nothing with a destructor lives in this frame. */
bool read_reference_trapped(FILE *f, j_decompress_ptr cinfo, RefImage *out)
{
    if (setjmp(reinterpret_cast<RefTrap *>(cinfo->err)->env) != 0)
        return false;
    jpeg_create_decompress(cinfo);
    jpeg_stdio_src(cinfo, f);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(cinfo);
    if (arrays == NULL || cinfo->err->num_warnings != 0)
        return false;
    out->width = cinfo->image_width;
    out->height = cinfo->image_height;
    out->color_space = cinfo->jpeg_color_space;
    out->comps.resize(cinfo->num_components);
    for (int c = 0; c < cinfo->num_components; ++c) {
        const jpeg_component_info *info = &cinfo->comp_info[c];
        RefComponent *rc = &out->comps[c];
        rc->id = info->component_id;
        rc->h_samp = info->h_samp_factor;
        rc->v_samp = info->v_samp_factor;
        rc->width = info->width_in_blocks;
        rc->height = info->height_in_blocks;
        rc->quant.assign(info->quant_table->quantval, info->quant_table->quantval + DCTSIZE2);
        rc->coefs.resize(static_cast<size_t>(rc->width) * rc->height * DCTSIZE2);
        for (JDIMENSION y = 0; y < rc->height; ++y) {
            JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(cinfo), arrays[c], y, 1, FALSE);
            memcpy(rc->block(0, y), row[0], rc->width * sizeof(JBLOCK));
        }
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

bool read_reference(const std::string &path, RefImage *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return false;
    struct jpeg_decompress_struct cinfo;
    RefTrap trap;
    cinfo.err = jpeg_std_error(&trap.pub);
    trap.pub.error_exit = ref_error_exit;
    const bool ok = read_reference_trapped(f, &cinfo, out);
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return ok;
}

RefImage reference(const std::string &path)
{
    RefImage image = RefImage();
    EXPECT_TRUE(read_reference(path, &image)) << "the codec cannot read " << path;
    return image;
}

void expect_same_image(RefImage &want, RefImage &got)
{
    EXPECT_EQ(want.width, got.width);
    EXPECT_EQ(want.height, got.height);
    EXPECT_EQ(want.color_space, got.color_space);
    ASSERT_EQ(want.comps.size(), got.comps.size());
    for (size_t c = 0; c < want.comps.size(); ++c) {
        RefComponent &w = want.comps[c], &g = got.comps[c];
        SCOPED_TRACE(testing::Message() << "component " << c);
        EXPECT_EQ(w.id, g.id);
        EXPECT_EQ(w.h_samp, g.h_samp);
        EXPECT_EQ(w.v_samp, g.v_samp);
        EXPECT_EQ(w.quant, g.quant);
        ASSERT_EQ(w.width, g.width);
        ASSERT_EQ(w.height, g.height);
        for (JDIMENSION y = 0; y < w.height; ++y)
            for (JDIMENSION x = 0; x < w.width; ++x)
                if (memcmp(w.block(x, y), g.block(x, y), sizeof(JBLOCK)) != 0) {
                    ADD_FAILURE() << "block (" << x << ", " << y << ") differs";
                    return;
                }
    }
}

/* Every block of every component, as get_coeff_block gives it, against ref. */
void expect_store_holds(jpeg_stuff *s, RefImage &ref)
{
    ASSERT_EQ(static_cast<int>(ref.comps.size()), s->cinfo.num_components);
    for (int c = 0; c < s->cinfo.num_components; ++c) {
        RefComponent &rc = ref.comps[c];
        ASSERT_EQ(rc.width, s->cinfo.comp_info[c].width_in_blocks) << "component " << c;
        ASSERT_EQ(rc.height, s->cinfo.comp_info[c].height_in_blocks) << "component " << c;
        for (JDIMENSION y = 0; y < rc.height; ++y)
            for (JDIMENSION x = 0; x < rc.width; ++x) {
                JCOEFPTR block = get_coeff_block(s, x, y, c);
                ASSERT_TRUE(block != NULL) << "component " << c << " block " << x << ", " << y;
                if (memcmp(block, rc.block(x, y), sizeof(JBLOCK)) != 0) {
                    ADD_FAILURE() << "component " << c << " block (" << x << ", " << y
                                  << ") differs from the file";
                    return;
                }
            }
    }
}

/* Marker codes of a JPEG file in order, entropy-coded data skipped; empty if
 * the bytes are not a complete datastream. */
std::vector<int> marker_codes(const std::string &b)
{
    std::vector<int> codes;
    const size_t n = b.size();
    if (n < 2 || static_cast<uint8_t>(b[0]) != 0xFF || static_cast<uint8_t>(b[1]) != 0xD8)
        return std::vector<int>();
    codes.push_back(0xD8);
    size_t i = 2;
    while (i + 1 < n) {
        if (static_cast<uint8_t>(b[i]) != 0xFF)
            return std::vector<int>();
        const int m = static_cast<uint8_t>(b[i + 1]);
        if (m == 0xFF) { /* fill byte */
            ++i;
            continue;
        }
        i += 2;
        codes.push_back(m);
        if (m == 0xD9)
            return codes;
        if ((m >= 0xD0 && m <= 0xD7) || m == 0x01)
            continue;
        if (i + 2 > n)
            return std::vector<int>();
        i += (static_cast<uint8_t>(b[i]) << 8) | static_cast<uint8_t>(b[i + 1]);
        if (m == 0xDA) /* entropy-coded data runs to the next real marker */
            while (i + 1 < n) {
                const int next = static_cast<uint8_t>(b[i + 1]);
                if (static_cast<uint8_t>(b[i]) == 0xFF && next != 0 && !(next >= 0xD0 && next <= 0xD7))
                    break;
                ++i;
            }
    }
    return std::vector<int>();
}

int count_code(const std::vector<int> &codes, int code)
{
    int k = 0;
    for (size_t i = 0; i < codes.size(); ++i)
        k += codes[i] == code;
    return k;
}

bool is_sof(int m)
{
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

int sof_code(const std::vector<int> &codes)
{
    for (size_t i = 0; i < codes.size(); ++i)
        if (is_sof(codes[i]))
            return codes[i];
    return -1;
}

/* --- every file the store can hold ------------------------------------ */

struct LoadableFile {
    const char *name;
    int source_sof;      /* the frame marker the fixture must have, 0 for any */
    int source_comments; /* COM markers it must have */
};

void PrintTo(const LoadableFile &file, std::ostream *os)
{
    *os << file.name;
}

const LoadableFile kLoadable[] = {
    {"gray_100x75.jpg", 0, 0},         // one component, 13 x 10 blocks
    {"ycc420_17x17.jpg", 0, 0},        // 2x2 luminance: fill blocks right of and below the grid
    {"ycc420_odd_rows.jpg", 0, 0},     // v_samp_factor 2 over five block rows
    {"ycc444.jpg", 0, 0},              // 1x1 sampling everywhere
    {"progressive.jpg", 0xC2, 0},      // written back as one sequential scan
    {"arithmetic.jpg", 0xC9, 0},       // written back Huffman-coded
    {"adobe_cmyk.jpg", 0, 0},          // four components, Adobe marker
    {"adobe_ycck.jpg", 0, 0},          // four components, Adobe marker
    {"two_component.jpg", 0, 0},       // the store takes any colour space
    {"comments.jpg", 0xC2, 5},         // progressive, COM before, between and after scans
    {"quant16.jpg", 0, 0},             // 16-bit table entries up to 65535 carried over
    {"table_between_scans.jpg", 0, 0}, // a table defined only between two scans
};

class StoreFiles : public testing::TestWithParam<LoadableFile> {};

/* The store holds exactly the file's coefficients; writejpeg gives the same
 * coefficients, tables and sampling back in one sequential Huffman scan with
 * no comment, and does so identically every time. */
TEST_P(StoreFiles, HoldsTheFileAndWritesItBack)
{
    const std::string path = fixture(GetParam().name);
    RefImage source = reference(path);
    const std::vector<int> source_codes = marker_codes(file_bytes(path));
    ASSERT_FALSE(source_codes.empty());
    if (GetParam().source_sof != 0) {
        ASSERT_EQ(GetParam().source_sof, sof_code(source_codes));
    }
    ASSERT_EQ(GetParam().source_comments, count_code(source_codes, 0xFE));

    Store st;
    ASSERT_EQ(0, open_store(&st.s, path));
    ASSERT_NO_FATAL_FAILURE(expect_store_holds(&st.s, source));

    TempDir tmp;
    const std::string first = tmp.path("first.jpg"), second = tmp.path("second.jpg");
    int8_t status[2] = {-2, -2};
    const Printed printed = capture([&] {
        status[0] = write_store(&st.s, first);
        status[1] = write_store(&st.s, second);
    });
    ASSERT_EQ(0, status[0]);
    ASSERT_EQ(0, status[1]);
    EXPECT_EQ("", printed.out);
    /* The codec's trace note for 16-bit tables is all that may reach stderr. */
    std::string err = printed.err;
    const std::string note = "Caution: quantization tables are too coarse for baseline JPEG\n";
    for (size_t at; (at = err.find(note)) != std::string::npos;)
        err.erase(at, note.size());
    EXPECT_EQ("", err);
    const std::string bytes = file_bytes(first);
    EXPECT_TRUE(bytes == file_bytes(second)) << "two writes of an unchanged store differ";

    RefImage written = reference(first);
    ASSERT_NO_FATAL_FAILURE(expect_same_image(source, written));

    const std::vector<int> codes = marker_codes(bytes);
    ASSERT_FALSE(codes.empty()) << "the written file is not a complete datastream";
    EXPECT_EQ(0, count_code(codes, 0xFE)) << "a COM marker was written";
    /* A progressive source is written progressive, a sequential one in a
     * single scan. */
    const bool progressive = st.s.cinfo.progressive_mode != 0;
    if (progressive)
        EXPECT_GT(count_code(codes, 0xDA), 1) << "a progressive source in a single scan";
    else
        EXPECT_EQ(1, count_code(codes, 0xDA)) << "not a single scan";
    int frames = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        frames += is_sof(codes[i]);
        /* Only the markers the codec derives from the colour space. */
        if (codes[i] >= 0xE0 && codes[i] <= 0xEF) {
            EXPECT_TRUE(codes[i] == 0xE0 || codes[i] == 0xEE) << "APP" << codes[i] - 0xE0;
        }
    }
    EXPECT_EQ(1, frames);
    const int sof = sof_code(codes);
    if (progressive)
        EXPECT_EQ(0xC2, sof) << "frame marker 0x" << std::hex << sof;
    else
        EXPECT_TRUE(sof == 0xC0 || sof == 0xC1) << "frame marker 0x" << std::hex << sof;
    EXPECT_GE(count_code(codes, 0xC4), 1) << "no Huffman table";

    /* The store is unchanged by writing. */
    ASSERT_NO_FATAL_FAILURE(expect_store_holds(&st.s, source));
}

std::string loadable_name(const testing::TestParamInfo<LoadableFile> &info)
{
    std::string name = info.param.name;
    name = name.substr(0, name.find('.'));
    for (size_t i = 0; i < name.size(); ++i)
        if (!isalnum(static_cast<unsigned char>(name[i])))
            name[i] = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StoreFiles, testing::ValuesIn(kLoadable), loadable_name);

/* --- the skeleton a load keeps ---------------------------------------- */

struct Skeleton {
    int status;
    layout_source_facts facts;
    std::string bytes;
};

/* The skeleton of data given to the builder in pieces of piece bytes. */
Skeleton skeleton_of(const std::string &data, size_t piece)
{
    byte_buffer buffer;
    memset(&buffer, 0, sizeof buffer);
    layout_skeleton_builder builder;
    layout_skeleton_begin(&builder, &buffer);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.data());
    int fed = 0;
    for (size_t at = 0; fed == 0 && at < data.size(); at += piece)
        fed = layout_skeleton_feed(&builder, bytes + at, std::min(piece, data.size() - at));
    Skeleton s;
    s.status = layout_skeleton_end(&builder, &s.facts);
    if (fed != 0)
        s.status = -1;
    s.bytes.assign(reinterpret_cast<const char *>(buffer.data), buffer.size);
    byte_buffer_free(&buffer);
    return s;
}

/* data with a fill byte before every marker after the first, and before
 * every stuffed zero and restart marker in the scans' coded data: the same
 * datastream to the decoder. */
std::string with_fill_bytes(const std::string &data)
{
    std::string out = data.substr(0, 2);
    for (size_t i = 2; i < data.size();) {
        if (static_cast<unsigned char>(data[i]) != 0xFF || i + 1 == data.size()) {
            out += data[i++];
            continue;
        }
        const unsigned char code = static_cast<unsigned char>(data[i + 1]);
        out += "\xff\xff";
        out += static_cast<char>(code);
        i += 2;
        if (code == 0 || (code >= 0xD0 && code <= 0xD9) || i + 1 >= data.size())
            continue;
        const size_t length = (static_cast<size_t>(static_cast<unsigned char>(data[i])) << 8) |
                              static_cast<unsigned char>(data[i + 1]);
        out.append(data, i, length);
        i += length;
    }
    return out;
}

/* Fed in pieces of any size, the builder makes the skeleton it makes of
 * the whole, of a file, of the file cut short inside a scan, and of the
 * file with fill bytes (whose skeleton is the file's with those before
 * markers: inside the coded data they are coded data). */
TEST_P(StoreFiles, SkeletonFedInPiecesIsTheWholeOnes)
{
    const std::string data = file_bytes(fixture(GetParam().name));
    const std::string cut = data.substr(0, data.size() - data.size() / 8);
    const std::string sources[] = {data, cut, with_fill_bytes(data)};
    for (const std::string &source : sources) {
        const Skeleton whole = skeleton_of(source, source.size());
        ASSERT_LE(0, whole.status);
        for (size_t piece : {1, 2, 3, 7, 64}) {
            const Skeleton pieces = skeleton_of(source, piece);
            EXPECT_EQ(whole.status, pieces.status) << "pieces of " << piece;
            EXPECT_TRUE(whole.bytes == pieces.bytes) << "pieces of " << piece;
            EXPECT_EQ(whole.facts.pad_bit, pieces.facts.pad_bit);
            EXPECT_EQ(whole.facts.ended_in_scan, pieces.facts.ended_in_scan);
            EXPECT_EQ(whole.facts.ended_after_scan, pieces.facts.ended_after_scan);
        }
    }
    EXPECT_EQ(1, skeleton_of(cut, cut.size()).status);
    const Skeleton plain = skeleton_of(data, data.size()), filled = skeleton_of(sources[2], 1);
    EXPECT_TRUE(with_fill_bytes(plain.bytes) == filled.bytes);
    EXPECT_EQ(plain.facts.pad_bit, filled.facts.pad_bit);
}

/* --- coordinates ------------------------------------------------------ */

/* Every bound of every component of ycc420_17x17, whose luminance grid is 3
 * blocks wide and high in an array of 4 x 4: column and row 3 hold fill
 * blocks there, which must not be addressable. */
TEST(StoreCoords, EveryBoundOfEveryComponent)
{
    Store st;
    ASSERT_EQ(0, open_store(&st.s, fixture("ycc420_17x17.jpg")));
    const int count = st.s.cinfo.num_components;
    ASSERT_EQ(3, count);
    ASSERT_EQ(2, st.s.cinfo.comp_info[0].h_samp_factor);
    ASSERT_EQ(2, st.s.cinfo.comp_info[0].v_samp_factor);
    ASSERT_EQ(3u, st.s.cinfo.comp_info[0].width_in_blocks);
    ASSERT_EQ(3u, st.s.cinfo.comp_info[0].height_in_blocks);

    for (int c = 0; c < count; ++c) {
        const int32_t w = st.s.cinfo.comp_info[c].width_in_blocks;
        const int32_t h = st.s.cinfo.comp_info[c].height_in_blocks;
        const struct {
            const char *what;
            int32_t x, y;
            bool inside;
        } cases[] = {
            {"origin", 0, 0, true},
            {"last column", w - 1, 0, true},
            {"last row", 0, h - 1, true},
            {"last block", w - 1, h - 1, true},
            {"x = width", w, 0, false},
            {"x = width, last row", w, h - 1, false},
            {"y = height", 0, h, false},
            {"y = height, last column", w - 1, h, false},
            {"x = -1", -1, 0, false},
            {"y = -1", 0, -1, false},
            {"x = INT32_MIN", INT32_MIN, 0, false},
            {"y = INT32_MIN", 0, INT32_MIN, false},
            {"x = INT32_MAX", INT32_MAX, 0, false},
            {"y = INT32_MAX", 0, INT32_MAX, false},
        };
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            SCOPED_TRACE(testing::Message() << "component " << c << ": " << cases[i].what);
            const int32_t x = cases[i].x, y = cases[i].y;
            EXPECT_EQ(cases[i].inside ? 0 : -1, check_block_coords(&st.s, x, y, c));
            EXPECT_EQ(cases[i].inside, get_coeff_block(&st.s, x, y, c) != NULL);
            /* A one-row strip exists exactly for the rows of the grid. */
            EXPECT_EQ(y >= 0 && y < h, get_coeff_barray_rows(&st.s, y, c, 1) != NULL);
        }
    }
    const int32_t bad_comps[] = {count, count + 1, -1, INT32_MIN, INT32_MAX};
    for (size_t i = 0; i < sizeof bad_comps / sizeof bad_comps[0]; ++i) {
        SCOPED_TRACE(testing::Message() << "comp " << bad_comps[i]);
        EXPECT_EQ(-1, check_block_coords(&st.s, 0, 0, bad_comps[i]));
        EXPECT_TRUE(get_coeff_block(&st.s, 0, 0, bad_comps[i]) == NULL);
        EXPECT_TRUE(get_coeff_barray_rows(&st.s, 0, bad_comps[i], 1) == NULL);
    }
}

/* A store that is not open has no blocks and writes nothing, whatever its
 * decompressor still holds; closejpeg leaves it alone. */
enum ClosedKind { kZeroed, kAfterClose, kFailedOpen };

class StoreNotOpen : public testing::TestWithParam<ClosedKind> {};

TEST_P(StoreNotOpen, HasNoBlocksAndWritesNothing)
{
    Store st;
    int8_t opened = 0;
    switch (GetParam()) {
    case kZeroed:
        break;
    case kAfterClose:
        ASSERT_EQ(0, open_store(&st.s, fixture("ycc444.jpg")));
        closejpeg(&st.s);
        break;
    case kFailedOpen:
        /* The header and the component table were read before the data ran
         * out, so only src_coeffs tells that the store is not open. */
        capture([&] { opened = open_store(&st.s, fixture("truncated.jpg")); });
        ASSERT_EQ(-1, opened);
        ASSERT_GT(st.s.cinfo.num_components, 0);
        break;
    }
    EXPECT_TRUE(st.s.src_coeffs == NULL);
    EXPECT_EQ(-1, check_block_coords(&st.s, 0, 0, 0));
    EXPECT_TRUE(get_coeff_block(&st.s, 0, 0, 0) == NULL);
    EXPECT_TRUE(get_coeff_barray_rows(&st.s, 0, 0, 1) == NULL);

    TempDir tmp;
    const std::string out = tmp.path("out.jpg");
    int8_t status = 0;
    const Printed printed = capture([&] { status = write_store(&st.s, out); });
    EXPECT_EQ(-1, status);
    EXPECT_EQ("", file_bytes(out));
    EXPECT_EQ("", printed.out);
    EXPECT_EQ("", printed.err);

    closejpeg(&st.s);
    closejpeg(&st.s);
    EXPECT_TRUE(st.s.src_coeffs == NULL);
}

std::string closed_kind_name(const testing::TestParamInfo<ClosedKind> &info)
{
    static const char *const names[] = {"Zeroed", "AfterClose", "FailedOpen"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(States, StoreNotOpen, testing::Values(kZeroed, kAfterClose, kFailedOpen),
                         closed_kind_name);

/* --- strips ----------------------------------------------------------- */

/* Luminance of ycc420_odd_rows: v_samp_factor 2 over five block rows, so the
 * array has a sixth, fill row and the last strip of two rows is half fill. */
class StoreStrips : public testing::Test {
protected:
    void SetUp() override
    {
        ref_ = reference(fixture("ycc420_odd_rows.jpg"));
        ASSERT_EQ(0, open_store(&st_.s, fixture("ycc420_odd_rows.jpg")));
        const jpeg_component_info *info = &st_.s.cinfo.comp_info[0];
        ASSERT_EQ(2, info->v_samp_factor);
        ASSERT_EQ(5u, info->height_in_blocks);
        width_ = info->width_in_blocks;
        ASSERT_GE(width_, 1u);
    }

    void expect_row(JBLOCKROW row, JDIMENSION y)
    {
        for (JDIMENSION x = 0; x < width_; ++x)
            ASSERT_EQ(0, memcmp(row[x], ref_.comps[0].block(x, y), sizeof(JBLOCK)))
                << "block " << x << " of row " << y;
    }

    Store st_;
    RefImage ref_;
    JDIMENSION width_;
};

TEST_F(StoreStrips, BlocksOfTheLastStrips)
{
    for (JDIMENSION x = 0; x < width_; ++x) {
        SCOPED_TRACE(testing::Message() << "x = " << x);
        /* y = 4 is the first row of the strip of rows 4 and 5 (a fill row);
         * y = 3 the second row of the strip from row 2. */
        JCOEFPTR b4 = get_coeff_block(&st_.s, x, 4, 0);
        ASSERT_TRUE(b4 != NULL);
        EXPECT_EQ(0, memcmp(b4, ref_.comps[0].block(x, 4), sizeof(JBLOCK)));
        JCOEFPTR b3 = get_coeff_block(&st_.s, x, 3, 0);
        ASSERT_TRUE(b3 != NULL);
        EXPECT_EQ(0, memcmp(b3, ref_.comps[0].block(x, 3), sizeof(JBLOCK)));
        EXPECT_TRUE(b3 == get_coeff_barray_rows_internal(&st_.s, 2, 0, 2)[1][x]);
    }
    EXPECT_TRUE(get_coeff_block(&st_.s, 0, 5, 0) == NULL) << "the fill row is addressable";
}

TEST_F(StoreStrips, StripsWithinTheGridOnly)
{
    const struct {
        const char *what;
        int32_t y;
        uint32_t rowcount;
        bool given;
    } cases[] = {
        {"rows 3 and 4", 3, 2, true},
        {"row 4 alone", 4, 1, true},
        {"rows 4 and 5 reach the fill row", 4, 2, false},
        {"row 5 is fill", 5, 1, false},
        {"y + rowcount wraps 32 bits to 0", 1, UINT32_MAX, false},
        {"y + rowcount wraps 32 bits to 1", 3, UINT32_MAX - 1, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].what);
        JBLOCKARRAY rows = NULL;
        const Printed printed = capture(
            [&] { rows = get_coeff_barray_rows(&st_.s, cases[i].y, 0, cases[i].rowcount); });
        /* Refused by the store's own test, not by the codec. */
        EXPECT_EQ("", printed.err);
        ASSERT_EQ(cases[i].given, rows != NULL);
        for (uint32_t r = 0; rows != NULL && r < cases[i].rowcount; ++r)
            ASSERT_NO_FATAL_FAILURE(expect_row(rows[r], cases[i].y + r));
    }
}

/* Strips are writable views of the store: a block written through one is
 * what get_coeff_block and a later strip give. */
TEST_F(StoreStrips, WritesThroughAStripAreKept)
{
    JBLOCKARRAY rows = get_coeff_barray_rows(&st_.s, 3, 0, 2);
    ASSERT_TRUE(rows != NULL);
    rows[1][width_ - 1][5] = 321;
    JCOEFPTR block = get_coeff_block(&st_.s, width_ - 1, 4, 0);
    ASSERT_TRUE(block != NULL);
    EXPECT_EQ(321, block[5]);
    block[5] = -321;
    EXPECT_EQ(-321, get_coeff_barray_rows(&st_.s, 4, 0, 1)[0][width_ - 1][5]);
}

/* A strip taller than the codec's access height is a fatal codec error: it
 * gives null with the codec's message kept in the store, printed nowhere,
 * and the store goes on working. */
TEST_F(StoreStrips, StripTallerThanTheAccessHeight)
{
    JBLOCKARRAY rows = NULL;
    const Printed printed = capture([&] { rows = get_coeff_barray_rows(&st_.s, 0, 0, 5); });
    EXPECT_TRUE(rows == NULL);
    EXPECT_NE(std::string::npos, std::string(st_.s.message).find("Bogus virtual array access"))
        << st_.s.message;
    EXPECT_EQ("", printed.out);
    EXPECT_EQ("", printed.err);
    ASSERT_NO_FATAL_FAILURE(expect_store_holds(&st_.s, ref_));
}

/* --- readjpeg failures ------------------------------------------------- */

struct ReadFailure {
    const char *what;
    const char *fixture; /* or null for bytes */
    const char *bytes;
    size_t length;
    const char *message; /* kept in the store's message; null for none */
};

const char kSoiThenText[] = "\xFF\xD8this is text after a start-of-image marker\n";
/* SOI and a baseline frame header for an image 0 samples wide. */
const char kZeroWidth[] = "\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x10\x00\x00\x01\x01\x11\x00";

const ReadFailure kReadFailures[] = {
    // Refused by the store before the codec reads a byte: the codec says nothing.
    {"empty", "empty.jpg", NULL, 0, NULL},
    {"one_byte", "one_byte.jpg", NULL, 0, NULL},
    {"not_jpeg", "not_jpeg.jpg", NULL, 0, NULL},
    // Start-of-image, tables and end-of-image, but no image.
    {"tables_only", "tables_only.jpg", NULL, 0, NULL},
    // The codec's premature-end warning counts as a failure.
    {"truncated", "truncated.jpg", NULL, 0, "Premature end of JPEG file"},
    // Text after SOI: the codec's warning at the end of the data counts as a failure.
    {"soi_then_text", NULL, kSoiThenText, sizeof kSoiThenText - 1, "Premature end of JPEG file"},
    // Fatal codec errors give -1 rather than ending the process: in the header,
    {"zero_width", NULL, kZeroWidth, sizeof kZeroWidth - 1, "Empty JPEG image"},
    // and in the coefficients, where a scan uses a table that no DQT defines.
    {"table_never_defined", "table_never_defined.jpg", NULL, 0, "Quantization table 0x02 was not defined"},
};

void PrintTo(const ReadFailure &c, std::ostream *os)
{
    *os << c.what;
}

class StoreReadFails : public testing::TestWithParam<ReadFailure> {};

TEST_P(StoreReadFails, GivesMinusOneAndLeavesTheStoreClosed)
{
    const ReadFailure &c = GetParam();
    TempDir tmp;
    const std::string path = c.fixture != NULL
                                 ? fixture(c.fixture)
                                 : tmp.write("input.jpg", std::string(c.bytes, c.length));
    Store st;
    int8_t status = 0;
    const Printed printed = capture([&] { status = open_store(&st.s, path); });
    EXPECT_EQ(-1, status);
    EXPECT_EQ("", printed.out);
    EXPECT_EQ("", printed.err);
    const std::string kept = st.s.message;
    if (c.message == NULL) {
        EXPECT_EQ("", kept);
    } else {
        EXPECT_NE(std::string::npos, kept.find(c.message)) << kept;
    }
    EXPECT_TRUE(st.s.src_coeffs == NULL);
    EXPECT_EQ(-1, check_block_coords(&st.s, 0, 0, 0));

    /* Destroyed as the caller must, the record opens a good file. */
    jpeg_destroy_decompress(&st.s.cinfo);
    ASSERT_EQ(0, open_store(&st.s, fixture("gray_100x75.jpg")));
    RefImage gray = reference(fixture("gray_100x75.jpg"));
    expect_store_holds(&st.s, gray);
}

INSTANTIATE_TEST_SUITE_P(Inputs, StoreReadFails, testing::ValuesIn(kReadFailures),
                         [](const testing::TestParamInfo<ReadFailure> &info) {
                             return std::string(info.param.what);
                         });

/* --- writing and closing ---------------------------------------------- */

/* Changed blocks are seen by later accesses and written; nothing else moves. */
TEST(StoreWrite, ChangedBlocksAreSeenAndWritten)
{
    const std::string path = fixture("ycc420_odd_rows.jpg");
    RefImage want = reference(path);
    Store st;
    ASSERT_EQ(0, open_store(&st.s, path));
    ASSERT_EQ(3u, want.comps.size());
    const JDIMENSION last_x = want.comps[0].width - 1;
    const struct {
        int comp;
        JDIMENSION x, y;
        int index;
        JCOEF value;
    } changes[] = {
        {0, last_x, 4, 9, 37},     // the last row, beside the fill row
        {0, 0, 3, 63, -1023},      // the highest frequency, at the coder's limit
        {2, 1, 2, 0, 5},           // a DC coefficient of the last component
        {1, 0, 0, 1, 1023},
    };
    for (size_t i = 0; i < sizeof changes / sizeof changes[0]; ++i) {
        JCOEFPTR block = get_coeff_block(&st.s, changes[i].x, changes[i].y, changes[i].comp);
        ASSERT_TRUE(block != NULL);
        block[changes[i].index] = changes[i].value;
        want.comps[changes[i].comp].block(changes[i].x, changes[i].y)[changes[i].index] = changes[i].value;
        /* Another strip of the same component in between. */
        ASSERT_TRUE(get_coeff_block(&st.s, 0, 0, changes[i].comp) != NULL);
    }
    ASSERT_NO_FATAL_FAILURE(expect_store_holds(&st.s, want));

    TempDir tmp;
    const std::string out = tmp.path("out.jpg");
    ASSERT_EQ(0, write_store(&st.s, out));
    RefImage written = reference(out);
    expect_same_image(want, written);
}

/* An AC coefficient beyond what the Huffman coder represents is a fatal codec
 * error inside writejpeg: -1, the process goes on, and once the block is
 * restored the store writes the same file as before. */
TEST(StoreWrite, UncodableCoefficientFailsTheWriteOnly)
{
    Store st;
    ASSERT_EQ(0, open_store(&st.s, fixture("ycc444.jpg")));
    TempDir tmp;
    const std::string before = tmp.path("before.jpg"), failed = tmp.path("failed.jpg"),
                      after = tmp.path("after.jpg");
    ASSERT_EQ(0, write_store(&st.s, before));

    const JCOEF values[] = {1024, -1024, 32767, -32768};
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        SCOPED_TRACE(testing::Message() << "AC value " << values[i]);
        JCOEFPTR block = get_coeff_block(&st.s, 2, 1, 1);
        ASSERT_TRUE(block != NULL);
        const JCOEF saved = block[1];
        block[1] = values[i];
        int8_t status = 0;
        const Printed printed = capture([&] { status = write_store(&st.s, failed); });
        EXPECT_EQ(-1, status);
        EXPECT_NE(std::string::npos, std::string(st.s.message).find("DCT coefficient out of range"))
            << st.s.message;
        EXPECT_EQ("", printed.out);
        EXPECT_EQ("", printed.err);

        block = get_coeff_block(&st.s, 2, 1, 1);
        ASSERT_TRUE(block != NULL);
        EXPECT_EQ(values[i], block[1]) << "the failed write changed the store";
        block[1] = saved;
        ASSERT_EQ(0, write_store(&st.s, after));
        EXPECT_TRUE(file_bytes(before) == file_bytes(after));
    }
}

/* A write error of the stream is a fatal codec error too. */
TEST(StoreWrite, StreamWriteErrorGivesMinusOne)
{
    Store st;
    ASSERT_EQ(0, open_store(&st.s, fixture("gray_100x75.jpg")));
    FILE *full = fopen("/dev/full", "wb");
    if (full == NULL)
        GTEST_SKIP() << "no /dev/full";
    int8_t status = 0;
    const Printed printed = capture([&] { status = writejpeg(full, &st.s); });
    fclose(full);
    EXPECT_EQ(-1, status);
    EXPECT_NE(std::string::npos, std::string(st.s.message).find("Output file write error"))
        << st.s.message;
    EXPECT_EQ("", printed.err);

    TempDir tmp;
    const std::string out = tmp.path("out.jpg");
    ASSERT_EQ(0, write_store(&st.s, out));
    RefImage source = reference(fixture("gray_100x75.jpg")), written = reference(out);
    expect_same_image(source, written);
}

/* The store keeps nothing of its source: with the stream closed and the file
 * gone, blocks, writing and closing still work. */
TEST(StoreRead, SourceFileNotNeededAfterRead)
{
    const std::string source = file_bytes(fixture("progressive.jpg"));
    ASSERT_FALSE(source.empty());
    TempDir tmp;
    const std::string copy = tmp.write("copy.jpg", source);
    RefImage want = reference(copy);

    Store st;
    FILE *f = fopen(copy.c_str(), "rb");
    ASSERT_TRUE(f != NULL);
    ASSERT_EQ(0, readjpeg(f, &st.s));
    fclose(f);
    unlink(copy.c_str());

    ASSERT_NO_FATAL_FAILURE(expect_store_holds(&st.s, want));
    const std::string out = tmp.path("out.jpg");
    ASSERT_EQ(0, write_store(&st.s, out));
    RefImage written = reference(out);
    expect_same_image(want, written);
    closejpeg(&st.s);
    EXPECT_TRUE(st.s.src_coeffs == NULL);
}

/* closejpeg closes once; a second call does nothing, and the record can be
 * opened again. */
TEST(StoreClose, TwiceThenOpenAgain)
{
    Store st;
    ASSERT_EQ(0, open_store(&st.s, fixture("ycc420_17x17.jpg")));
    closejpeg(&st.s);
    EXPECT_TRUE(st.s.src_coeffs == NULL);
    EXPECT_TRUE(st.s.cinfo.mem == NULL) << "the decompressor was not destroyed";
    closejpeg(&st.s);
    EXPECT_TRUE(st.s.src_coeffs == NULL);
    EXPECT_EQ(-1, check_block_coords(&st.s, 0, 0, 0));

    ASSERT_EQ(0, open_store(&st.s, fixture("gray_100x75.jpg")));
    RefImage gray = reference(fixture("gray_100x75.jpg"));
    expect_store_holds(&st.s, gray);
}

} // namespace
