// Where the client takes a secret from: a file named on the command line or an environment
// variable, never a command-line argument, which every user of the computer can read in the
// process list.
//
// Threading: pure functions of the file system and the environment; main thread at start-up.
#pragma once

#include <string>

namespace maelstrand::cli {

// The trimmed content of `file` when it is not empty; otherwise the trimmed value of the
// environment variable `variable` (empty when unset). An unreadable file fails with CliFailure
// EXIT_USAGE "Could not read the {what} {file}.", never showing its content.
std::string read_key(const std::string& file, const char* variable,
                     const std::string& what = "key file");

}  // namespace maelstrand::cli
