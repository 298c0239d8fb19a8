#pragma once
// Test helpers for the simulated screen: a temporary simulation directory set
// as VELASTRO_SIM for the life of the object, and a writer for its "screen"
// file. Test code only; one test thread.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velastro::sim {

// A pixel pattern where every pixel below 65536 x 65536 differs, with the
// given salt so that two screens of one size differ too.
inline std::vector<std::uint8_t> patternPixels(int w, int h, std::uint8_t salt = 0) {
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto* p = &pix[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>((x >> 8) ^ salt);
      p[3] = static_cast<std::uint8_t>(y >> 8);
    }
  }
  return pix;
}

// The screen file's bytes for a picture.
inline std::string screenContent(int w, int h, const std::vector<std::uint8_t>& pix) {
  std::string content = std::to_string(w) + " " + std::to_string(h) + "\n";
  content.append(reinterpret_cast<const char*>(pix.data()), pix.size());
  return content;
}

class simDir {
 public:
  simDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velastro-sim-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    ::setenv("VELASTRO_SIM", dir_.c_str(), 1);
  }
  ~simDir() {
    ::unsetenv("VELASTRO_SIM");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  simDir(const simDir&) = delete;
  simDir& operator=(const simDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  // Makes this the simulation directory again, when a test holds several.
  void use() const { ::setenv("VELASTRO_SIM", dir_.c_str(), 1); }

  // Replaces the screen file in one step, as a test of a running agent must.
  void writeRaw(std::string_view bytes) const {
    const auto tmp = dir_ / "screen.tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::rename(tmp, dir_ / "screen");
  }

  void writeScreen(int w, int h, const std::vector<std::uint8_t>& pix) const { writeRaw(screenContent(w, h, pix)); }

  void removeScreen() const {
    std::error_code ec;
    std::filesystem::remove(dir_ / "screen", ec);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace velastro::sim
