// coef_dump FILE
//
// A reader of the quantised DCT coefficients over libjpeg alone, used by the
// tests as the reference for what the module loads.  Prints one record per
// line, fields separated by single spaces:
//
//   components N
//   jpeg_color_space C
//   out_color_space C
//   image W H
//   progressive P
//   comp INDEX id ID h H v V quant Q ac A dc D inscan S hb HB wb WB
//   quant SLOT q0 ... q63          tables present once the header is read
//   com LEN HEX                    COM markers before the first scan
//   coef INDEX c0 c1 ...           HB*WB blocks, row-major, 64 values each in
//                                  natural order
//   quant_end SLOT q0 ... q63      tables present after the last scan
//   com_end LEN HEX                every COM marker of the file
//   warnings N
//
// A fatal codec error prints "error: <message>" on standard error and exits
// with status 2.

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace {

struct trap {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void trap_exit(j_common_ptr cinfo) {
  char msg[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, msg);
  fprintf(stderr, "error: %s\n", msg);
  longjmp(reinterpret_cast<trap *>(cinfo->err)->jump, 1);
}

// Warnings are counted and reported at the end, not printed.
void quiet(j_common_ptr cinfo, int level) {
  if (level < 0)
    cinfo->err->num_warnings++;
}

void print_tables(j_decompress_ptr cinfo, const char *tag) {
  for (int slot = 0; slot < NUM_QUANT_TBLS; slot++) {
    const JQUANT_TBL *t = cinfo->quant_tbl_ptrs[slot];
    if (!t)
      continue;
    printf("%s %d", tag, slot);
    for (int k = 0; k < DCTSIZE2; k++)
      printf(" %u", static_cast<unsigned>(t->quantval[k]));
    printf("\n");
  }
}

void print_comments(j_decompress_ptr cinfo, const char *tag) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (m->marker != JPEG_COM)
      continue;
    printf("%s %u ", tag, m->data_length);
    for (unsigned i = 0; i < m->data_length; i++)
      printf("%02x", m->data[i]);
    printf("\n");
  }
}

int dump(FILE *in) {
  jpeg_decompress_struct cinfo;
  trap err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = trap_exit;
  err.pub.emit_message = quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 2;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, in);
  jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);

  printf("components %d\n", cinfo.num_components);
  printf("jpeg_color_space %d\n", static_cast<int>(cinfo.jpeg_color_space));
  printf("out_color_space %d\n", static_cast<int>(cinfo.out_color_space));
  printf("image %u %u\n", cinfo.image_width, cinfo.image_height);
  printf("progressive %d\n", cinfo.progressive_mode ? 1 : 0);
  for (int c = 0; c < cinfo.num_components; c++) {
    const jpeg_component_info *ci = &cinfo.comp_info[c];
    int inscan = 0;
    for (int s = 0; s < cinfo.comps_in_scan; s++)
      if (cinfo.cur_comp_info[s] == ci)
        inscan = 1;
    printf("comp %d id %d h %d v %d quant %d ac %d dc %d inscan %d hb %u wb %u\n",
           c, ci->component_id, ci->h_samp_factor, ci->v_samp_factor,
           ci->quant_tbl_no, ci->ac_tbl_no, ci->dc_tbl_no, inscan,
           ci->height_in_blocks, ci->width_in_blocks);
  }
  print_tables(&cinfo, "quant");
  print_comments(&cinfo, "com");

  jvirt_barray_ptr *arrays = jpeg_read_coefficients(&cinfo);
  for (int c = 0; c < cinfo.num_components; c++) {
    const jpeg_component_info *ci = &cinfo.comp_info[c];
    printf("coef %d", c);
    for (JDIMENSION by = 0; by < ci->height_in_blocks; by++) {
      JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(
          reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], by, 1, FALSE);
      for (JDIMENSION bx = 0; bx < ci->width_in_blocks; bx++)
        for (int k = 0; k < DCTSIZE2; k++)
          printf(" %d", static_cast<int>(row[0][bx][k]));
    }
    printf("\n");
  }
  print_tables(&cinfo, "quant_end");
  print_comments(&cinfo, "com_end");
  jpeg_finish_decompress(&cinfo);
  printf("warnings %ld\n", err.pub.num_warnings);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  FILE *in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 2;
  }
  int rc = dump(in);
  fclose(in);
  return rc;
}
