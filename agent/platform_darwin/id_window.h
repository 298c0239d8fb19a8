#pragma once
// The ID window, the agent's only standing user interface: shows the agent
// ID, copies it to the clipboard on request, warns while a privacy
// permission is missing and lets the user end the program. The seam's
// showID(id) (common/platform.h) runs it with the product's timing.
//
// Main thread only; blocks for the life of the program.

#include <chrono>
#include <string>

namespace velastro {

struct idWindowTiming {
  // Pause after a dialog that failed, before showing the window again.
  std::chrono::milliseconds failurePause{1000};
};

// Returns when the user confirms ending the program, or after the fourth
// failed dialog without a copy in between.
void showID(const std::string& id, const idWindowTiming& timing);

}  // namespace velastro
