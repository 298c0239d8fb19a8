#pragma once
// Forms of the frame hash compiled for wider x86 vector units, each in a
// translation unit of its own built with that unit enabled. Call one only
// when the processor has the unit.

#include <cstddef>
#include <cstdint>

namespace velastro {

std::uint64_t hashAVX2(const void* data, std::size_t size, std::uint64_t seed);
std::uint64_t hashAVX512(const void* data, std::size_t size, std::uint64_t seed);

}  // namespace velastro
