#include "common/testing/jpeg_decode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace velastro::testing {
namespace {

struct errorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf where;
};

[[noreturn]] void jumpOut(j_common_ptr c) {
  std::longjmp(reinterpret_cast<errorJump*>(c->err)->where, 1);
}

void quiet(j_common_ptr) {}

huffTable copyTable(const JHUFF_TBL* t) {
  huffTable out;
  if (t == nullptr) return out;
  int count = 0;
  for (int i = 1; i <= 16; ++i) {
    out.bits[static_cast<std::size_t>(i)] = t->bits[i];
    count += t->bits[i];
  }
  out.vals.assign(t->huffval, t->huffval + count);
  return out;
}

void readTables(jpeg_decompress_struct& c, decodedJpeg& d) {
  d.w = static_cast<int>(c.image_width);
  d.h = static_cast<int>(c.image_height);
  d.components = c.num_components;
  for (int i = 0; i < c.num_components && i < 3; ++i) {
    const auto k = static_cast<std::size_t>(i);
    d.sampling[k] = {c.comp_info[i].h_samp_factor, c.comp_info[i].v_samp_factor};
    d.quantTable[k] = c.comp_info[i].quant_tbl_no;
  }
  for (std::size_t t = 0; t < 2; ++t) {
    if (const JQUANT_TBL* q = c.quant_tbl_ptrs[t]) {
      for (std::size_t i = 0; i < 64; ++i) d.quant[t][i] = q->quantval[i];
    }
    d.dc[t] = copyTable(c.dc_huff_tbl_ptrs[t]);
    d.ac[t] = copyTable(c.ac_huff_tbl_ptrs[t]);
  }
  d.jfif = c.saw_JFIF_marker != 0;
  d.adobe = c.saw_Adobe_marker != 0;
  d.progressive = c.progressive_mode != 0;
  d.arithmetic = c.arith_code != 0;
  d.restartInterval = c.restart_interval;
}

// Everything below the setjmp lives in `d` or in libjpeg's own pools.
bool run(jpeg_decompress_struct& c, errorJump& err, std::span<const std::uint8_t> data,
         decodedJpeg& d) {
  if (setjmp(err.where)) return false;
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) return false;
  readTables(c, d);
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  d.rgb.resize(static_cast<std::size_t>(c.output_width) * c.output_height * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = d.rgb.data() + static_cast<std::size_t>(c.output_scanline) * c.output_width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  return err.mgr.num_warnings == 0;  // libjpeg warns about damaged data and goes on
}

}  // namespace

decodedJpeg decodeJpeg(std::span<const std::uint8_t> data) {
  decodedJpeg d;
  jpeg_decompress_struct c{};
  errorJump err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jumpOut;
  err.mgr.output_message = quiet;
  d.ok = !data.empty() && run(c, err, data, d);
  jpeg_destroy_decompress(&c);
  return d;
}

}  // namespace velastro::testing
