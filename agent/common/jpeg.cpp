#include "jpeg.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE
#include <new>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace velastro {
namespace {

constexpr int quality = 60;
constexpr std::size_t firstBufferSize = 256 * 1024;
constexpr int rowsPerCall = 16;  // one MCU row at 2x2 sampling

// libjpeg reports errors by calling error_exit, which by default ends the
// process; ours jumps back into the encoder call that is running.
struct errorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf where;
};

[[noreturn]] void jumpOut(j_common_ptr c) {
  auto* e = reinterpret_cast<errorJump*>(c->err);
  std::longjmp(e->where, 1);
}

void quiet(j_common_ptr, int) {}
void quietMessage(j_common_ptr) {}

// A destination over one growable buffer that outlives the picture.
struct vectorDest {
  jpeg_destination_mgr mgr;
  std::vector<std::uint8_t> buf;
  std::size_t used = 0;
};

vectorDest* destOf(j_compress_ptr c) { return static_cast<vectorDest*>(c->client_data); }

// Grows the buffer to at least `size` bytes. The error jump happens outside
// the catch block, so no exception is left half-handled.
void growTo(j_compress_ptr c, std::vector<std::uint8_t>& buf, std::size_t size) {
  bool failed = false;
  try {
    buf.resize(size);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  if (failed) ERREXIT(c, JERR_OUT_OF_MEMORY);
}

void startDest(j_compress_ptr c) {
  vectorDest* d = destOf(c);
  d->used = 0;
  if (d->buf.size() < firstBufferSize) growTo(c, d->buf, firstBufferSize);
  d->mgr.next_output_byte = d->buf.data();
  d->mgr.free_in_buffer = d->buf.size();
}

// Called when the buffer is full: doubles it and carries on.
boolean growDest(j_compress_ptr c) {
  vectorDest* d = destOf(c);
  const std::size_t full = d->buf.size();
  growTo(c, d->buf, full * 2);
  d->mgr.next_output_byte = d->buf.data() + full;
  d->mgr.free_in_buffer = d->buf.size() - full;
  return TRUE;
}

void endDest(j_compress_ptr c) {
  vectorDest* d = destOf(c);
  d->used = d->buf.size() - d->mgr.free_in_buffer;
}

}  // namespace

struct jpegEncoder::state {
  jpeg_compress_struct c{};
  errorJump err{};
  vectorDest dest{};
  bool live = false;     // jpeg_create_compress succeeded
  bool started = false;  // a picture is between begin and finish
};

namespace {

// The libjpeg work of each step. They run below a setjmp in the public
// functions, so a failure inside libjpeg lands there; no local of theirs
// is needed after the jump.

void startPicture(jpeg_compress_struct& c, int w, int h, pixelOrder order) {
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 4;
  c.in_color_space = order == pixelOrder::rgba ? JCS_EXT_RGBA : JCS_EXT_BGRA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = 2;
  for (int i = 1; i < 3; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  c.optimize_coding = FALSE;
  c.restart_interval = 0;
  c.restart_in_rows = 0;
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  jpeg_start_compress(&c, TRUE);
}

// False when the picture has fewer rows left than given.
bool writeRows(jpeg_compress_struct& c, const std::uint8_t* const* rows, int n) {
  if (n < 0 || static_cast<JDIMENSION>(n) > c.image_height - c.next_scanline) return false;
  // libjpeg takes non-const row pointers but only reads the rows.
  JSAMPARRAY at = const_cast<JSAMPARRAY>(rows);
  while (n > 0) {
    const JDIMENSION wrote = jpeg_write_scanlines(&c, at, static_cast<JDIMENSION>(n));
    if (wrote == 0) return false;
    at += wrote;
    n -= static_cast<int>(wrote);
  }
  return true;
}

}  // namespace

jpegEncoder::jpegEncoder() : s_(std::make_unique<state>()) {
  state& s = *s_;
  s.c.err = jpeg_std_error(&s.err.mgr);
  s.err.mgr.error_exit = jumpOut;
  s.err.mgr.emit_message = quiet;
  s.err.mgr.output_message = quietMessage;
  s.dest.mgr.init_destination = startDest;
  s.dest.mgr.empty_output_buffer = growDest;
  s.dest.mgr.term_destination = endDest;
  // jpeg_create_compress fails only when out of memory; the encoder then
  // refuses every picture.
  if (setjmp(s.err.where)) return;
  jpeg_create_compress(&s.c);
  s.c.dest = &s.dest.mgr;
  s.c.client_data = &s.dest;
  s.live = true;
}

jpegEncoder::~jpegEncoder() {
  if (s_->live) jpeg_destroy_compress(&s_->c);
}

bool jpegEncoder::begin(int w, int h, pixelOrder order) {
  state& s = *s_;
  if (!s.live) return false;
  if (s.started) jpeg_abort_compress(&s.c);
  s.started = false;
  s.dest.used = 0;
  if (w <= 0 || h <= 0) return false;
  if (setjmp(s.err.where)) {
    jpeg_abort_compress(&s.c);
    return false;
  }
  startPicture(s.c, w, h, order);
  s.started = true;
  return true;
}

bool jpegEncoder::rows(const std::uint8_t* const* rows, int n) {
  state& s = *s_;
  if (!s.started) return false;
  if (setjmp(s.err.where)) {
    jpeg_abort_compress(&s.c);
    s.started = false;
    return false;
  }
  if (writeRows(s.c, rows, n)) return true;
  jpeg_abort_compress(&s.c);
  s.started = false;
  return false;
}

std::span<const std::uint8_t> jpegEncoder::finish() {
  state& s = *s_;
  if (!s.started) return {};
  s.started = false;
  if (s.c.next_scanline < s.c.image_height) {
    jpeg_abort_compress(&s.c);
    return {};
  }
  if (setjmp(s.err.where)) {
    jpeg_abort_compress(&s.c);
    return {};
  }
  jpeg_finish_compress(&s.c);
  return {s.dest.buf.data(), s.dest.used};
}

std::span<const std::uint8_t> jpegEncoder::encode(const std::uint8_t* pix, int w, int h,
                                                  int stride, pixelOrder order) {
  if (pix == nullptr || std::int64_t{stride} < std::int64_t{w} * 4 || !begin(w, h, order)) {
    return {};
  }
  std::array<const std::uint8_t*, rowsPerCall> batch{};
  for (int y = 0; y < h;) {
    const int n = std::min(rowsPerCall, h - y);
    for (int i = 0; i < n; ++i) {
      batch[static_cast<std::size_t>(i)] =
          pix + static_cast<std::size_t>(y + i) * static_cast<std::size_t>(stride);
    }
    if (!rows(batch.data(), n)) return {};
    y += n;
  }
  return finish();
}

}  // namespace velastro
