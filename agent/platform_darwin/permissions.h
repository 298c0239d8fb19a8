#pragma once
// The privacy permission checks. The seam's platformInit (common/platform.h),
// defined beside them, asks for both permissions once at start-up; these
// checks never make the system prompt and may be repeated from any thread.

namespace velastro {

// Screen recording is allowed.
bool screenAllowed();

// The process is trusted for accessibility (asked without a prompt).
bool axAllowed();

}  // namespace velastro
