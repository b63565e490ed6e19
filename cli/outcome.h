// How a run of the command-line client ends: its exit codes, and the failure that ends a command
// early with one of them. The codes are an interface for scripts; `--help` lists them.
#pragma once

#include <stdexcept>
#include <string>

namespace maelstrand::cli {

enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_TRANSFER_FAILED = 1,  // a file was not sent or not received, or input was refused
    EXIT_USAGE = 2,            // bad arguments, a missing file, an unreadable key file
    EXIT_BAD_INVITE = 3,       // the invite or pair code cannot be read
    EXIT_RELAY_FAILED = 4,     // the relay is unreachable, refused access or its address is bad
    EXIT_ACCOUNT_FAILED = 5,   // the account service did not issue an invite
    EXIT_TIMED_OUT = 6,        // --timeout passed before the command reached its goal
};

// A second SIGINT or SIGTERM ends the process at once with 128 plus the signal number.
inline constexpr int EXIT_SIGNAL_BASE = 128;
// The first Ctrl-C while a transfer runs: the peer is told, then the run ends with this code.
inline constexpr int EXIT_INTERRUPTED = EXIT_SIGNAL_BASE + 2;

inline constexpr const char* EXIT_CODES_HELP =
    "Exit codes: 0 done (send: every file received, or uploaded and acknowledged to a peer "
    "without receipts); 1 a transfer failed or was canceled, or a send was interrupted before "
    "it began; 2 usage error; 3 bad invite or pair code; 4 relay unreachable, refused or "
    "invalid; 5 account service failure; 6 timed out; 130 Ctrl-C during a transfer (the peer "
    "is told); 130/143 a second Ctrl-C or SIGTERM during shutdown.";

// Ends a command with `code` and a text for the user.
class CliFailure : public std::runtime_error {
  public:
    CliFailure(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

}  // namespace maelstrand::cli
