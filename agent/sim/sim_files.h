#pragma once
// The simulated Mac is driven by files in the directory named by VELASTRO_SIM.
// Without that variable it has no screen and posts events nowhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform_darwin/native.h"

namespace velastro::sim {

// Path of a file in the simulation directory, or nullopt without one.
std::optional<std::filesystem::path> simFile(std::string_view name);

// Whole content of a simulation file; nullopt when absent or unreadable.
std::optional<std::string> readSimFile(std::string_view name);

// Appends one line to the "events" file and flushes it. Thread-safe.
void appendEvent(std::string_view line);

// The main display as the "display" file describes it.
displayInfo displayFile();

// A number in its shortest decimal form: 720, 720.5, -3.
std::string shortest(double v);

}  // namespace velastro::sim
