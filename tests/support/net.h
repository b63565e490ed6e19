// Test support: sockets and loopback ports for the servers a test runs or starts.
//
// Threading: free functions without shared state.
#pragma once

namespace maelstrand::test {

// A loopback TCP port that was free a moment ago: bound to port 0, read back, closed. Another
// program may take it before the caller does, so whoever listens on it must be ready to pick
// another one.
int free_loopback_port();

}  // namespace maelstrand::test
