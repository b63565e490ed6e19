// The command-line client's own events on the engine's event queue, beside the session's:
// what the connect worker, the standard-input reader and the signal watcher report to the main
// thread. Their names carry the "cli." prefix, which no session event has.
#pragma once

namespace maelstrand::cli {

// The session's start() returned; payload empty. Named as the desktop client names it.
inline constexpr const char* CONNECTED_EVENT = "connected";
// start() failed: "text", the failure, and "exit_code".
inline constexpr const char* CONNECT_FAILED_EVENT = "cli.connect_failed";
// One line of standard input, without its line end, in "text".
inline constexpr const char* INPUT_LINE_EVENT = "cli.input";
// The end of standard input.
inline constexpr const char* INPUT_CLOSED_EVENT = "cli.input_closed";
// The first SIGINT or SIGTERM.
inline constexpr const char* INTERRUPT_EVENT = "cli.interrupt";

}  // namespace maelstrand::cli
