#pragma once
// The session controller: what each incoming message does, consent, and the
// session's start and end under the generation rule.

#include <cstdint>
#include <string>

#include "app.h"
#include "protocol.h"

namespace velastro {

// The message hook of the supervisor; connection thread.
void handle(app& a, const msg& m);

// Ends the running session, if any; connection thread.
void endSession(app& a);

// Body of one consent thread.
void consent(app& a, std::int64_t gen, std::string token);

}  // namespace velastro
