// The simulated Mac's network side: its proxy settings are the "proxy" file
// of the simulation directory (the native routine's text, as it is), and it
// wakes from sleep each time the file "wake" is created or replaced.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "platform_darwin/native.h"
#include "sim/sim_files.h"

namespace {

// How often the wake file is looked at: a stat call four times a second.
constexpr auto wakePoll = std::chrono::milliseconds(250);

// What tells one wake file from the next: a new file (rename, or removal
// and creation) has another inode, a rewritten one another change time.
struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t changedSec = 0;
  std::int64_t changedNsec = 0;
  std::int64_t modifiedSec = 0;
  std::int64_t modifiedNsec = 0;
  bool operator==(const fileIdentity&) const = default;
};

std::optional<fileIdentity> wakeFile() {
  const auto path = velastro::sim::simFile("wake");
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return std::nullopt;
  return fileIdentity{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                      st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

extern "C" int32_t proxySettings(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return 0;
  const auto text = velastro::sim::readSimFile("proxy");
  if (!text || text->size() >= static_cast<std::size_t>(size)) return 0;
  std::memcpy(buffer, text->data(), text->size());
  buffer[text->size()] = '\0';
  return static_cast<int32_t>(text->size());
}

extern "C" void watchWakes(void (*changed)(void)) {
  // A file there before the watch began is no wake.
  std::optional<fileIdentity> last = wakeFile();
  for (;;) {
    std::this_thread::sleep_for(wakePoll);
    const std::optional<fileIdentity> now = wakeFile();
    if (now && now != last && changed != nullptr) changed();
    last = now;
  }
}
