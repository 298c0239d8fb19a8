#include "frames.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <utility>

#include "connection.h"
#include "frame_hash.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace velastro {
namespace {

constexpr int maxWidth = 1920;
// Rows converted at a time when scaling: one MCU row at 2x2 sampling, so the
// encoder takes them in a single call.
constexpr int stripRows = 16;

using steady = std::chrono::steady_clock;

std::size_t bytes(int n) { return static_cast<std::size_t>(n); }

// Byte offset, within a source row, of the pixel each output column takes.
void columnTable(std::vector<std::size_t>& cols, int w, int nw) {
  cols.resize(bytes(nw));
  for (int i = 0; i < nw; ++i) {
    cols[bytes(i)] = static_cast<std::size_t>(std::int64_t{i} * w / nw) * 4;
  }
}

// The source row an output row takes.
std::size_t sourceRow(int y, int h, int nh) {
  return static_cast<std::size_t>(std::int64_t{y} * h / nh);
}

// Copies the sampled pixels of one source row as they are; the encoder reads
// them as BGRA and never looks at the fourth byte.
void gatherRow(const std::uint8_t* row, const std::vector<std::size_t>& cols,
               std::uint8_t* out) {
  for (const std::size_t c : cols) {
    std::memcpy(out, row + c, 4);
    out += 4;
  }
}

// The same for an exact 2:1 reduction (every even pixel), the common case of
// a double-density display, a few pixels at a time.
void gatherEven(const std::uint8_t* row, int nw, std::uint8_t* out) {
  int x = 0;
#if defined(__SSE2__)
  for (; x + 4 <= nw; x += 4) {
    const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(row + bytes(x) * 8));
    const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(row + bytes(x) * 8 + 16));
    _mm_storeu_ps(reinterpret_cast<float*>(out + bytes(x) * 4), _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  }
#elif defined(__aarch64__)
  for (; x + 4 <= nw; x += 4) {
    const uint32x4_t a = vreinterpretq_u32_u8(vld1q_u8(row + bytes(x) * 8));
    const uint32x4_t b = vreinterpretq_u32_u8(vld1q_u8(row + bytes(x) * 8 + 16));
    vst1q_u8(out + bytes(x) * 4, vreinterpretq_u8_u32(vuzp1q_u32(a, b)));
  }
#endif
  for (; x < nw; ++x) std::memcpy(out + bytes(x) * 4, row + bytes(x) * 8, 4);
}

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t randomWord() {
  try {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ std::uint64_t{rd()};
  } catch (const std::exception&) {
    // No entropy source: the seed only has to differ between tasks.
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(steady::now().time_since_epoch().count());
    return splitmix(now ^ splitmix(++counter));
  }
}

// A periodic tick that keeps at most one pending: ticks that fall while the
// task is busy are dropped, not made up.
struct ticker {
  steady::duration period;
  steady::time_point next;

  explicit ticker(steady::duration p)
      : period(std::max(p, steady::duration(1))), next(steady::now() + period) {}

  // Waits for a tick; false as soon as `ctx` is cancelled. A cancelled
  // context is taken before a pending tick.
  bool wait(const cancelSignal& ctx) {
    if (ctx.waitUntil(next)) return false;
    const steady::time_point now = steady::now();
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
    return true;
  }
};

// The screen grabber keeps process-wide state, so one capture task at a time
// may hold a frame source. Never destroyed: a capture thread may still hold
// it while the process ends.
struct captureGate {
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
};

captureGate& gate() {
  static captureGate& g = *new captureGate;
  return g;
}

// The capture task's turn at the screen, held for its whole life. Waiting
// for it looks at `ctx` every `poll`; not held when cancelled first.
struct captureTurn {
  bool held = false;

  captureTurn(const cancelSignal& ctx, steady::duration poll) {
    captureGate& g = gate();
    std::unique_lock lock(g.m);
    while (g.busy) {
      if (ctx.cancelled()) return;
      g.cv.wait_for(lock, poll);
    }
    if (ctx.cancelled()) return;
    g.busy = true;
    held = true;
  }

  ~captureTurn() {
    if (!held) return;
    captureGate& g = gate();
    {
      std::lock_guard lock(g.m);
      g.busy = false;
    }
    g.cv.notify_all();
  }

  captureTurn(const captureTurn&) = delete;
  captureTurn& operator=(const captureTurn&) = delete;
};

struct closeOnReturn {
  frameSource& src;
  ~closeOnReturn() { src.Close(); }
};

}  // namespace

imageSize scaledSize(int w, int h) {
  if (w <= 0 || h <= 0) return {};
  if (w <= maxWidth) return {w, h};
  return {maxWidth, static_cast<int>(std::int64_t{h} * maxWidth / w)};
}

rgbaImage toRGBA(const std::uint8_t* pix, int w, int h, int stride) {
  const imageSize out = scaledSize(w, h);
  rgbaImage img;
  if (pix == nullptr || out.h <= 0 || std::int64_t{stride} < std::int64_t{w} * 4) return img;
  img.w = out.w;
  img.h = out.h;
  img.pix.resize(bytes(out.w) * bytes(out.h) * 4);
  std::vector<std::size_t> xs;
  columnTable(xs, w, out.w);
  std::uint8_t* dst = img.pix.data();
  for (int y = 0; y < out.h; ++y) {
    const std::uint8_t* row = pix + sourceRow(y, h, out.h) * bytes(stride);
    for (const std::size_t x : xs) {
      const std::uint8_t* p = row + x;
      dst[0] = p[2];
      dst[1] = p[1];
      dst[2] = p[0];
      dst[3] = 255;
      dst += 4;
    }
  }
  return img;
}

bool usableFrame(const frame& f) {
  return f.ok && f.pix != nullptr && f.w > 0 && f.h > 0 &&
         std::int64_t{f.stride} >= std::int64_t{f.w} * 4 && scaledSize(f.w, f.h).h > 0;
}

std::uint64_t drawSeed() {
  std::uint64_t seed = 0;
  while (seed == 0) seed = randomWord();
  return seed;
}

bool sameShape(const frame& a, const frame& b) {
  return a.pix == b.pix && a.w == b.w && a.h == b.h && a.stride == b.stride;
}

bool framePipeline::changed(const frame& f) {
  const frame before = std::exchange(lastHashed, frame{});
  if (!usableFrame(f)) return false;
  lastHashed = f;
  if (f.same && before.ok && sameShape(f, before)) return false;
  const std::uint64_t h = hashFrame(f.pix, bytes(f.h) * bytes(f.stride), seed);
  if (h == lastSent) return false;
  lastSent = h;
  return true;
}

std::span<const std::uint8_t> framePipeline::encode(const frame& f) {
  if (!usableFrame(f)) return {};
  const imageSize out = scaledSize(f.w, f.h);
  // Unscaled, toRGBA only reorders bytes, which the encoder does itself.
  if (out.w == f.w) return jpeg_.encode(f.pix, f.w, f.h, f.stride, pixelOrder::bgra);

  const bool even = f.w == 2 * out.w;  // then column i takes pixel 2i
  if (!even) columnTable(cols_, f.w, out.w);
  const std::size_t rowBytes = bytes(out.w) * 4;
  strip_.resize(rowBytes * stripRows);
  if (!jpeg_.begin(out.w, out.h, pixelOrder::bgra)) return {};
  std::array<const std::uint8_t*, stripRows> rows{};
  for (int y = 0; y < out.h;) {
    const int n = std::min(stripRows, out.h - y);
    for (int i = 0; i < n; ++i) {
      std::uint8_t* dst = strip_.data() + bytes(i) * rowBytes;
      const std::uint8_t* src = f.pix + sourceRow(y + i, f.h, out.h) * bytes(f.stride);
      if (even) {
        gatherEven(src, out.w, dst);
      } else {
        gatherRow(src, cols_, dst);
      }
      rows[bytes(i)] = dst;
    }
    if (!jpeg_.rows(rows.data(), n)) return {};
    y += n;
  }
  return jpeg_.finish();
}

void capture(app& a, std::shared_ptr<cancelSignal> ctx, captureTiming timing) {
  if (!ctx) return;
  const captureTurn turn(*ctx, timing.lockPoll);
  if (!turn.held) return;
  const std::unique_ptr<frameSource> src = newFrameSource();
  if (!src) return;
  const closeOnReturn closer{*src};
  framePipeline pipe(drawSeed());
  ticker tick(timing.tick);
  while (tick.wait(*ctx)) {
    const frame f = src->Next();
    if (!pipe.changed(f)) continue;
    const std::span<const std::uint8_t> jpeg = pipe.encode(f);
    if (jpeg.empty()) continue;
    // The session may have ended while this picture was grabbed and encoded,
    // or while the write waited for its turn; it must not leave the machine
    // outside a consented session.
    if (ctx->cancelled()) return;
    if (write(a, 2, jpeg, ctx.get())) return;
  }
}

}  // namespace velastro
