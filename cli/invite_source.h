// Where a session command takes its invite (or bare pair code) from. Both are secrets: a pair
// code is the pairing secret itself, and an invite also carries the relay token and the contact
// token. A command-line argument is visible to every user of the computer (the process list),
// so the other sources come first and an argument earns a warning:
//
//   1. --invite-file FILE, or "-" for the first line of standard input;
//   2. the argument, with a warning on standard error;
//   3. the environment variable MAELSTRAND_INVITE;
//   4. a prompt, when standard input is a terminal.
//
// Threading: main thread, before the session starts (it may read standard input).
#pragma once

#include <string>
#include <string_view>

#include "cli/console.h"

namespace maelstrand::cli {

inline constexpr const char* INVITE_VARIABLE = "MAELSTRAND_INVITE";
inline constexpr const char* INVITE_ARGUMENT_WARNING =
    "Warning: an invite or pair code on the command line can be read by other users of this "
    "computer. Use --invite-file FILE, MAELSTRAND_INVITE or paste it when asked.";

// Whether a command-line word is meant as an invite or pair code (it starts with QMD1- or MD1-,
// in any case), so that `send FILE...` without one reads its files right.
bool looks_like_invite(std::string_view word);

// The trimmed invite text from the first source that has one (see above); the warning and the
// prompt go to `console`. Fails with CliFailure EXIT_USAGE for both an argument and a file, an
// unreadable or empty file, and when no source has an invite.
std::string take_invite(const std::string& argument, const std::string& invite_file,
                        Console& console);

}  // namespace maelstrand::cli
