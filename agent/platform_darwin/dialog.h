#pragma once
// The dialog runner: every window the agent shows is a standard AppleScript
// dialog run by the system's osascript, one process per dialog. The seam's
// showError and openURL (common/platform.h) are defined beside it.
//
// Any thread may call these; each dialog blocks only its caller, so several
// can be open at once.

#include <string>
#include <string_view>

#include "process.h"

namespace velastro {

// Escapes text for the inside of a double-quoted AppleScript string:
// backslashes are doubled first, then double quotes get a backslash.
std::string esc(std::string_view s);

// Shows one dialog and waits for the answer. `text`, `title` and `dflt` are
// plain text and escaped here; `icon` (an AppleScript icon name), `buttons`
// (the inside of an AppleScript list, names already quoted) and `extra` (a
// further clause starting with a space, or empty) are inserted unchanged, so
// they must never carry outside input. `output` is what osascript printed,
// e.g. "button returned:Evet"; a cancelled or failed dialog has `error` set.
// Once `closed` (when given) is set the dialog is taken off the screen: its
// osascript is killed and `error` is operation_canceled.
runResult dialog(std::string_view text, std::string_view title, std::string_view icon,
                 std::string_view buttons, std::string_view dflt, std::string_view extra,
                 const cancelSignal* closed = nullptr);

// Runs one AppleScript with `osascript -e`; output, error and `closed` as above.
runResult osa(const std::string& script, const cancelSignal* closed = nullptr);

}  // namespace velastro
