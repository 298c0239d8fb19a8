#pragma once
// Shared by the libFuzzer targets (fuzz preset only).

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velastro::testing {

// A broken invariant is a crash libFuzzer reports, with the input.
inline void require(bool ok) {
  if (!ok) std::abort();
}

// A directory of this process for files a target writes at every input, on
// a memory file system where there is one (storing an ID syncs the file).
inline std::filesystem::path scratchDir(const std::string& name) {
  const std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::filesystem::path p = base / ("velastro-" + name + "-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  return p;
}

// The same, made the simulated Mac's directory (VELASTRO_SIM) once.
inline const std::filesystem::path& simulatedMac(const std::string& name) {
  static const std::filesystem::path d = [&] {
    std::filesystem::path p = scratchDir(name);
    ::setenv("VELASTRO_SIM", p.c_str(), 1);
    return p;
  }();
  return d;
}

}  // namespace velastro::testing
