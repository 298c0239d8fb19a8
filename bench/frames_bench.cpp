// Per-frame costs of the frame pipeline on the realistic screens, each with
// the source evicted from the caches first, as a fresh grab would be; and
// two floors in the same run: a read-only pass over the source (memory
// bandwidth, the limit for hashing) and libjpeg-turbo alone encoding the
// output-sized pixels fed directly as BGRA. The "targets" benchmarks measure
// each path and its floors alternately, and the ratios the targets are stated
// in are printed at the end.
//
//   build/<dir>/bench/frames_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "common/frame_hash.h"
#include "common/frames.h"
#include "common/testing/screens.h"

namespace velastro {

// The benchmark never runs a capture task; the linker still wants the seam
// operation that capture() calls.
std::unique_ptr<frameSource> newFrameSource() { return nullptr; }

namespace {

struct screen {
  std::string name;
  testing::bgraPicture pic;
  testing::bgraPicture output;  // the output-sized pixels, BGRA, for the encode floor

  frame asFrame() const { return {pic.pix.data(), pic.w, pic.h, pic.stride, true}; }
};

// The output-sized picture in BGRA: the pixels toRGBA picks, in source order.
testing::bgraPicture outputOf(const testing::bgraPicture& p) {
  const imageSize out = scaledSize(p.w, p.h);
  testing::bgraPicture o;
  o.w = out.w;
  o.h = out.h;
  o.stride = out.w * 4;
  o.pix.resize(static_cast<std::size_t>(o.stride) * static_cast<std::size_t>(o.h));
  for (int y = 0; y < out.h; ++y) {
    const std::uint8_t* row = p.pix.data() + static_cast<std::size_t>(std::int64_t{y} * p.h / out.h) * p.stride;
    for (int x = 0; x < out.w; ++x) {
      std::memcpy(o.pix.data() + static_cast<std::size_t>(y) * o.stride + static_cast<std::size_t>(x) * 4,
                  row + static_cast<std::size_t>(std::int64_t{x} * p.w / out.w) * 4, 4);
    }
  }
  return o;
}

std::vector<screen>& screens() {
  static std::vector<screen> all = [] {
    std::vector<screen> s;
    const std::filesystem::path dir = std::filesystem::path(VELASTRO_FIXTURES_DIR) / "screens";
    for (const char* name : {"web_1920x1080", "term_1920x1080", "doc_1920x1200", "web_3840x2160"}) {
      auto pic = testing::loadScreen(dir / (std::string(name) + ".png"));
      if (!pic) {
        std::fprintf(stderr, "cannot read %s\n", name);
        continue;
      }
      testing::bgraPicture out = outputOf(*pic);
      s.push_back({name, std::move(*pic), std::move(out)});
    }
    return s;
  }();
  return all;
}

// Pushes a buffer out of every cache level.
void evict(const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__) || defined(_M_X64)
  for (std::size_t i = 0; i < n; i += 64) _mm_clflush(p + i);
  _mm_mfence();
#else
  static std::vector<std::uint8_t> scratch(256u << 20);
  for (std::size_t i = 0; i < scratch.size(); i += 64) scratch[i]++;
  benchmark::DoNotOptimize(scratch.data());
  (void)p;
  (void)n;
#endif
}

void evict(const testing::bgraPicture& p) { evict(p.pix.data(), p.pix.size()); }

template <class Work>
void perFrame(benchmark::State& st, const testing::bgraPicture& evicted, Work work) {
  for (auto _ : st) {
    st.PauseTiming();
    evict(evicted);
    st.ResumeTiming();
    work();
  }
}

// ---- floors ------------------------------------------------------------

// Reads every byte once and does next to nothing with it.
std::uint64_t readOnce(const testing::bgraPicture& p) {
  const auto* w = reinterpret_cast<const std::uint64_t*>(p.pix.data());
  const std::size_t n = p.pix.size() / 8;
  std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    a0 ^= w[i];
    a1 ^= w[i + 1];
    a2 ^= w[i + 2];
    a3 ^= w[i + 3];
  }
  return a0 ^ a1 ^ a2 ^ a3;
}

void readPass(benchmark::State& st, const screen* s) {
  perFrame(st, s->pic, [&] { benchmark::DoNotOptimize(readOnce(s->pic)); });
}

// Copies the source into a buffer of its own, as any grab that fills the
// caller's buffer must: with the hash, the floor of an unchanged tick.
void copyPass(benchmark::State& st, const screen* s) {
  std::vector<std::uint8_t> dst(s->pic.pix.size());
  perFrame(st, s->pic, [&] {
    std::memcpy(dst.data(), s->pic.pix.data(), dst.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  });
}

// libjpeg-turbo on its own, with the pipeline's settings and a reused
// memory destination.
struct floorEncoder {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  unsigned char* buf = nullptr;
  unsigned long cap = 0;

  floorEncoder() {
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
  }
  ~floorEncoder() {
    jpeg_destroy_compress(&c);
    std::free(buf);
  }

  unsigned long encode(const testing::bgraPicture& p) {
    unsigned long size = cap;
    unsigned char* out = buf;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(p.w);
    c.image_height = static_cast<JDIMENSION>(p.h);
    c.input_components = 4;
    c.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 60, TRUE);
    c.write_JFIF_header = FALSE;
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(p.h));
    for (int y = 0; y < p.h; ++y) {
      rows[static_cast<std::size_t>(y)] = const_cast<JSAMPROW>(p.pix.data() + static_cast<std::size_t>(y) * p.stride);
    }
    while (c.next_scanline < c.image_height) {
      jpeg_write_scanlines(&c, rows.data() + c.next_scanline, c.image_height - c.next_scanline);
    }
    jpeg_finish_compress(&c);
    if (out != buf) {  // libjpeg grew the buffer: keep the larger one
      std::free(buf);
      buf = out;
      cap = size;
    }
    return size;
  }
};

void encodeFloor(benchmark::State& st, const screen* s) {
  floorEncoder e;
  unsigned long bytes = e.encode(s->output);
  perFrame(st, s->output, [&] { bytes = e.encode(s->output); });
  st.counters["kB"] = static_cast<double>(bytes) / 1000.0;
}

// ---- the pipeline, piece by piece -------------------------------------

void hashOnly(benchmark::State& st, const screen* s) {
  perFrame(st, s->pic, [&] {
    benchmark::DoNotOptimize(hashFrame(s->pic.pix.data(), s->pic.pix.size(), 0x1234567));
  });
}

void unchangedFrame(benchmark::State& st, const screen* s) {
  framePipeline p(drawSeed());
  const frame f = s->asFrame();
  p.changed(f);
  perFrame(st, s->pic, [&] { benchmark::DoNotOptimize(p.changed(f)); });
}

void convert(benchmark::State& st, const screen* s) {
  perFrame(st, s->pic, [&] {
    rgbaImage img = toRGBA(s->pic.pix.data(), s->pic.w, s->pic.h, s->pic.stride);
    benchmark::DoNotOptimize(img.pix.data());
  });
}

void encodeRGBA(benchmark::State& st, const screen* s) {
  const rgbaImage img = toRGBA(s->pic.pix.data(), s->pic.w, s->pic.h, s->pic.stride);
  testing::bgraPicture asPic{img.w, img.h, img.w * 4, img.pix};
  jpegEncoder e;
  perFrame(st, asPic, [&] {
    benchmark::DoNotOptimize(e.encode(asPic.pix.data(), img.w, img.h, img.w * 4, pixelOrder::rgba).data());
  });
}

void encodeFrame(benchmark::State& st, const screen* s) {
  framePipeline p(drawSeed());
  const frame f = s->asFrame();
  perFrame(st, s->pic, [&] { benchmark::DoNotOptimize(p.encode(f).data()); });
}

// What a capture task does for a changed picture: hash, compare, encode.
void changedFrame(benchmark::State& st, const screen* s) {
  framePipeline p(drawSeed());
  const frame f = s->asFrame();
  std::size_t bytes = 0;
  perFrame(st, s->pic, [&] {
    p.lastSent = 0;
    if (p.changed(f)) bytes = p.encode(f).size();
  });
  st.counters["kB"] = static_cast<double>(bytes) / 1000.0;
}

// The same done the straightforward way: hash, toRGBA, encode the copy.
void changedFramePlain(benchmark::State& st, const screen* s) {
  jpegEncoder e;
  perFrame(st, s->pic, [&] {
    benchmark::DoNotOptimize(hashFrame(s->pic.pix.data(), s->pic.pix.size(), 0x1234567));
    const rgbaImage img = toRGBA(s->pic.pix.data(), s->pic.w, s->pic.h, s->pic.stride);
    benchmark::DoNotOptimize(e.encode(img.pix.data(), img.w, img.h, img.w * 4, pixelOrder::rgba).data());
  });
}

// ---- targets, measured in pairs --------------------------------------

// The ratios the targets are stated in, from the per-iteration medians of
// one benchmark that alternates the path and its floors, so that load from
// other processes hits both alike.
struct targetRatios {
  double changed = 0;    // changed frame / floor (plus the read pass when scaling)
  double unchanged = 0;  // unchanged frame / read pass
  double changedMs = 0;
  double unchangedMs = 0;
};

std::map<std::string, targetRatios>& measured() {
  static std::map<std::string, targetRatios> m;
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class Work>
double timedMs(const testing::bgraPicture& evicted, Work work) {
  evict(evicted);
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void targets(benchmark::State& st, const screen* s) {
  floorEncoder fe;
  framePipeline p(drawSeed());
  const frame f = s->asFrame();
  std::vector<double> floorT, readT, changedT, unchangedT;
  std::uint64_t sink = 0;
  for (auto _ : st) {
    floorT.push_back(timedMs(s->output, [&] { sink += fe.encode(s->output); }));
    readT.push_back(timedMs(s->pic, [&] { sink += readOnce(s->pic); }));
    changedT.push_back(timedMs(s->pic, [&] {
      p.lastSent = 0;
      if (p.changed(f)) sink += p.encode(f).size();
    }));
    unchangedT.push_back(timedMs(s->pic, [&] { sink += p.changed(f) ? 1 : 0; }));
  }
  benchmark::DoNotOptimize(sink);
  targetRatios r;
  r.changedMs = median(changedT);
  r.unchangedMs = median(unchangedT);
  const double floor = median(floorT) + (s->pic.w > 1920 ? median(readT) : 0);
  r.changed = r.changedMs / floor;
  r.unchanged = r.unchangedMs / median(readT);
  st.counters["changed_ratio"] = r.changed;
  st.counters["unchanged_ratio"] = r.unchanged;
  measured()[s->name] = r;
}

void printRatios() {
  if (measured().empty()) return;
  std::printf("\nTargets (medians of paired runs; limit in brackets):\n");
  for (const auto& [name, r] : measured()) {
    const bool scaled = name.find("3840") != std::string::npos;
    std::printf("  %-16s changed %6.2f ms = %.3f x %s [%s]\n", name.c_str(), r.changedMs, r.changed,
                scaled ? "(read pass + encode floor)" : "encode floor", scaled ? "1.25" : "1.15");
    std::printf("  %-16s unchanged %4.2f ms = %.3f x read pass [1.2]\n", name.c_str(), r.unchangedMs,
                r.unchanged);
  }
}

void registerAll() {
  struct entry {
    const char* name;
    void (*fn)(benchmark::State&, const screen*);
  };
  const entry entries[] = {
      {"readPass", readPass},         {"copyPass", copyPass},         {"encodeFloor", encodeFloor},
      {"hash", hashOnly},
      {"unchangedFrame", unchangedFrame}, {"toRGBA", convert},         {"encodeRGBA", encodeRGBA},
      {"encodeFrame", encodeFrame},   {"changedFrame", changedFrame}, {"changedFramePlain", changedFramePlain},
  };
  for (const screen& s : screens()) {
    benchmark::RegisterBenchmark(("targets/" + s.name).c_str(), targets, &s)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(60);
    for (const entry& e : entries) {
      benchmark::RegisterBenchmark((std::string(e.name) + "/" + s.name).c_str(), e.fn, &s)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.2)
          ->Repetitions(7)
          ->ReportAggregatesOnly(true);
    }
  }
}

}  // namespace
}  // namespace velastro

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velastro::registerAll();
  benchmark::RunSpecifiedBenchmarks();
  velastro::printRatios();
  benchmark::Shutdown();
  return 0;
}
