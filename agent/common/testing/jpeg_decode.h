#pragma once
// Reads a JPEG back with libjpeg-turbo for tests: the tables and settings it
// declares, and its pixels. Calling thread only.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace velastro::testing {

struct huffTable {
  std::array<std::uint8_t, 17> bits{};  // bits[1..16]: codes of each length
  std::vector<std::uint8_t> vals;       // symbols in code order
};

struct decodedJpeg {
  bool ok = false;  // a complete, readable JPEG
  int w = 0;
  int h = 0;
  int components = 0;
  std::array<std::array<int, 2>, 3> sampling{};   // h, v factor per component
  std::array<int, 3> quantTable{};                // table number per component
  std::array<std::array<int, 64>, 2> quant{};     // tables 0 and 1, natural order
  std::array<huffTable, 2> dc;
  std::array<huffTable, 2> ac;
  bool jfif = false;
  bool adobe = false;
  bool progressive = false;
  bool arithmetic = false;
  unsigned restartInterval = 0;
  std::vector<std::uint8_t> rgb;  // w * h * 3
};

decodedJpeg decodeJpeg(std::span<const std::uint8_t> data);

}  // namespace velastro::testing
