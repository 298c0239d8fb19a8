// Per-frame costs of the frame pipeline on the realistic screens, each with
// the source evicted from the caches first, as a fresh grab would be; and
// two floors in the same run: a read-only pass over the source (memory
// bandwidth, the limit for hashing) and libjpeg-turbo alone encoding the
// output-sized pixels fed directly as BGRA. The ratios the targets are
// stated in are printed at the end.
//
//   build/<dir>/bench/frames_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>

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

void readPass(benchmark::State& st, const screen* s) {
  perFrame(st, s->pic, [&] {
    const auto* w = reinterpret_cast<const std::uint64_t*>(s->pic.pix.data());
    const std::size_t n = s->pic.pix.size() / 8;
    std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
      a0 ^= w[i];
      a1 ^= w[i + 1];
      a2 ^= w[i + 2];
      a3 ^= w[i + 3];
    }
    benchmark::DoNotOptimize(a0 ^ a1 ^ a2 ^ a3);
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

// ---- ratios -------------------------------------------------------------

// Passes everything to the console and keeps the median of each benchmark.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so saved output stays plain text.
  ratioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> get(const std::string& name) const {
    const auto it = medians.find(name);
    if (it == medians.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, double> medians;
};

void printRatios(const ratioReporter& r) {
  std::printf("\nRatios of medians (target in brackets):\n");
  for (const screen& s : screens()) {
    const auto at = [&](const char* what) { return r.get(std::string(what) + "/" + s.name); };
    const auto changed = at("changedFrame");
    const auto floor = at("encodeFloor");
    const auto read = at("readPass");
    const auto unchanged = at("unchangedFrame");
    if (changed && floor && read) {
      if (s.pic.w > 1920) {
        std::printf("  %-16s changed / (read pass + encode floor) = %.3f  [<= 1.25]\n", s.name.c_str(),
                    *changed / (*read + *floor));
      } else {
        std::printf("  %-16s changed / encode floor            = %.3f  [<= 1.15]\n", s.name.c_str(),
                    *changed / *floor);
      }
    }
    if (unchanged && read) {
      std::printf("  %-16s unchanged / read pass             = %.3f  [<= 1.2]\n", s.name.c_str(),
                  *unchanged / *read);
    }
  }
}

void registerAll() {
  struct entry {
    const char* name;
    void (*fn)(benchmark::State&, const screen*);
  };
  const entry entries[] = {
      {"readPass", readPass},         {"encodeFloor", encodeFloor},   {"hash", hashOnly},
      {"unchangedFrame", unchangedFrame}, {"toRGBA", convert},         {"encodeRGBA", encodeRGBA},
      {"encodeFrame", encodeFrame},   {"changedFrame", changedFrame}, {"changedFramePlain", changedFramePlain},
  };
  for (const screen& s : screens()) {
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
  velastro::ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  velastro::printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
