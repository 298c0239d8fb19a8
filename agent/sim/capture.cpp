// The simulated screen grabber: skInit and skGrab over the "screen" file of
// the simulation directory, a text line "WIDTH HEIGHT\n" followed by
// WIDTH x HEIGHT blue-green-red-alpha pixels, rows without padding. Without
// the file set-up fails, as it does on a Mac without the screen-recording
// permission. One caller at a time, like the native grabber it stands in for.
//
// A grab into the buffer the last grab filled, when the file provably has not
// changed since (screen_stamp.h), leaves the buffer as it is: an unchanged
// screen then costs an fstat instead of a copy of every pixel.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform_darwin/capture_size.h"
#include "platform_darwin/native.h"
#include "sim/screen_stamp.h"
#include "sim/sim_files.h"

namespace velastro::sim {

screenStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// `t` is before `readStart` by more than racyMargin. Compared as seconds and
// nanoseconds: a time set far off by utimensat would overflow as one count.
bool racyClean(const timespec& t, const timespec& readStart) {
  const auto sec = static_cast<std::int64_t>(readStart.tv_sec) - racyMargin.count();
  const auto tsec = static_cast<std::int64_t>(t.tv_sec);
  return tsec < sec || (tsec == sec && t.tv_nsec < readStart.tv_nsec);
}

}  // namespace

bool unchangedSince(const screenStamp& then, const timespec& readStart, const screenStamp& now) {
  return then.dev == now.dev && then.ino == now.ino && then.size == now.size &&
         sameTime(then.mtime, now.mtime) && sameTime(then.ctime, now.ctime) &&
         racyClean(then.mtime, readStart) && racyClean(then.ctime, readStart);
}

}  // namespace velastro::sim

namespace {

using velastro::pixelSize;
using velastro::sim::screenStamp;

// The last grab that filled a buffer, while that buffer still holds what it
// read.
struct keptGrab {
  const std::uint8_t* buffer = nullptr;
  std::int32_t length = 0;
  screenStamp stamp;
  timespec readStart{};
};

// The screen as it was when set up, and the output size chosen for it.
struct captureState {
  bool ready = false;
  pixelSize src;
  pixelSize out;
  std::vector<std::uint8_t> row;       // one source row, when scaling
  std::vector<std::uint32_t> columns;  // byte offset in a source row of each output pixel
  std::optional<keptGrab> kept;
};

captureState state;

// The "screen" file, opened afresh for each use so that a file replaced by
// rename is seen, with its size as its header states it.
struct screenFile {
  int fd = -1;
  pixelSize size;
  off_t first = 0;  // offset of the first pixel
  screenStamp stamp;

  screenFile() = default;
  screenFile(const screenFile&) = delete;
  screenFile& operator=(const screenFile&) = delete;
  ~screenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// A positive decimal number ending exactly at `text`'s end.
std::optional<std::int32_t> parseSide(std::string_view text) {
  std::int32_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || v < 1) return std::nullopt;
  return v;
}

// The longest header line, newline included.
constexpr std::size_t maxHeader = 33;

// Reads exactly `n` bytes at `offset`; false on an error or a short read,
// which is what a file cut while it is read gives.
bool readAt(int fd, std::uint8_t* dst, std::size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, dst, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// Opens the screen file and checks its header against its size; false when
// it is absent, malformed or truncated. Only the header is read here.
bool openScreen(screenFile& screen) {
  auto path = velastro::sim::simFile("screen");
  if (!path) return false;
  screen.fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (screen.fd < 0) return false;
  struct stat st {};
  if (::fstat(screen.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char head[maxHeader];
  const ssize_t got = ::pread(screen.fd, head, sizeof head, 0);
  if (got <= 0) return false;
  const std::string_view text(head, static_cast<std::size_t>(got));
  const std::size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return false;
  const std::string_view header = text.substr(0, eol);
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return false;
  auto w = parseSide(header.substr(0, space));
  auto h = parseSide(header.substr(space + 1));
  if (!w || !h) return false;
  const auto first = static_cast<std::uint64_t>(eol + 1);
  const auto pixels = static_cast<std::uint64_t>(*w) * static_cast<std::uint64_t>(*h);
  if (static_cast<std::uint64_t>(st.st_size) < first || pixels * 4 != static_cast<std::uint64_t>(st.st_size) - first)
    return false;
  screen.size = {*w, *h};
  screen.first = static_cast<off_t>(first);
  screen.stamp = velastro::sim::stampOf(st);
  return true;
}

bool sameSize(pixelSize a, pixelSize b) { return a.w == b.w && a.h == b.h; }

// Where in a source row each output pixel of nearest-neighbour scaling comes
// from, worked out once per set-up rather than divided out per pixel.
std::vector<std::uint32_t> sampledColumns(pixelSize src, pixelSize out) {
  std::vector<std::uint32_t> columns(static_cast<std::size_t>(out.w));
  for (std::int64_t x = 0; x < out.w; ++x)
    columns[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(x * src.w / out.w * 4);
  return columns;
}

// Nearest-neighbour copy of the screen into `out.w` x `out.h` pixels. At the
// native size the pixels are read straight into `dst`; scaled, only the rows
// that are sampled are read, one at a time into `s.row`. Reads rather than a
// mapping: a file cut in place while mapped would end the process with
// SIGBUS, where a read just comes up short.
bool scaleInto(const screenFile& screen, captureState& s, std::uint8_t* dst) {
  const std::int64_t sh = screen.size.h;
  const auto srcRowBytes = static_cast<std::size_t>(screen.size.w) * 4;
  const auto rowBytes = static_cast<std::size_t>(s.out.w) * 4;
  if (sameSize(s.out, screen.size))
    return readAt(screen.fd, dst, srcRowBytes * static_cast<std::size_t>(sh), screen.first);
  s.row.resize(srcRowBytes);
  for (std::int64_t y = 0; y < s.out.h; ++y) {
    const std::int64_t sy = y * sh / s.out.h;
    const off_t at = screen.first + static_cast<off_t>(sy) * static_cast<off_t>(srcRowBytes);
    if (!readAt(screen.fd, s.row.data(), srcRowBytes, at)) return false;
    std::uint8_t* drow = dst + static_cast<std::size_t>(y) * rowBytes;
    for (const std::uint32_t c : s.columns) {
      std::memcpy(drow, s.row.data() + c, 4);
      drow += 4;
    }
  }
  return true;
}

}  // namespace

extern "C" int skInit(int32_t maxWidth, int32_t* width, int32_t* height) {
  // A failed set-up leaves nothing a later grab could use.
  state = {};
  if (width == nullptr || height == nullptr) return 0;
  screenFile screen;
  if (!openScreen(screen)) return 0;
  auto out = velastro::outputSize(screen.size.w, screen.size.h, 1, maxWidth);
  if (!out) return 0;
  state.ready = true;
  state.src = screen.size;
  state.out = *out;
  if (!sameSize(*out, screen.size)) state.columns = sampledColumns(screen.size, *out);
  *width = out->w;
  *height = out->h;
  return 1;
}

extern "C" int skGrab(uint8_t* buffer, int32_t length) {
  if (!state.ready || buffer == nullptr) return 0;
  if (static_cast<std::int64_t>(length) < static_cast<std::int64_t>(state.out.w) * state.out.h * 4)
    return 0;
  // Taken before the file is opened: a write that starts after this may be
  // missed by the read, and a stamp this close is not trusted next time.
  timespec started{};
  if (::clock_gettime(CLOCK_REALTIME, &started) != 0) started = {};
  const std::optional<keptGrab> kept = std::exchange(state.kept, std::nullopt);
  screenFile screen;
  if (!openScreen(screen)) return 0;
  // A changed size is a display change: the caller sets up again.
  if (!sameSize(screen.size, state.src)) return 0;
  if (kept && kept->buffer == buffer && kept->length == length &&
      velastro::sim::unchangedSince(kept->stamp, kept->readStart, screen.stamp)) {
    state.kept = kept;
    return 2;
  }
  if (!scaleInto(screen, state, buffer)) return 0;
  state.kept = keptGrab{buffer, length, screen.stamp, started};
  return 1;
}
