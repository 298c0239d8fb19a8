#pragma once
// When the simulated grabber may keep the pixels it last read: the screen
// file as fstat saw it at a grab, and the rule that says a later look at the
// file shows the same bytes.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>

namespace velastro::sim {

struct screenStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

screenStamp stampOf(const struct stat& st);

// How much older than the read a stamp must be before it is trusted. File
// times come from a clock that moves in ticks (up to 10 ms), some file
// systems keep whole seconds, and a write sets them when it starts, not when
// its last byte is in: a write that lands during or after a read can carry
// the very stamp the read saw, unless that stamp was already this old.
constexpr std::chrono::seconds racyMargin{2};

// True when the file that shows `now` provably holds the bytes read by a
// grab that saw `then` and started reading at `readStart` (real time): the
// same file (device, inode), size and both times, and those times older
// than `readStart` by more than racyMargin. A write through a shared mapping
// of the file changes no stamp and is not seen; the file's writers replace
// it by rename or write it.
bool unchangedSince(const screenStamp& then, const timespec& readStart, const screenStamp& now);

}  // namespace velastro::sim
