// Test support: a raw TCP connection to a loopback port, for checks at the level of the wire
// (requests no HTTP library would send, peers that stop reading, bodies sent before a reply is
// read).
//
// Threading: one socket belongs to one thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace maelstrand::test {

class LoopbackSocket {
  public:
    // Every read waits at most `read_timeout` for data.
    explicit LoopbackSocket(int port,
                            std::chrono::milliseconds read_timeout = std::chrono::seconds(10));
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool connected() const { return connected_; }
    // Sends all of `data`; false when the peer refused it (the error is in last_error()).
    bool send_all(std::string_view data);
    // Reads until `marker` has arrived, the peer closes, or a read times out; returns what
    // arrived up to the end of the marker (the rest is kept for the next read).
    std::string read_until(std::string_view marker);
    // Reads until the peer closes or a read times out; returns everything read.
    std::string read_to_end();
    // Whether the peer closed the connection (end of stream or reset) within `within`; data
    // that arrives meanwhile is dropped.
    bool closed_by_peer(std::chrono::milliseconds within);
    // The errno of the last failed send or receive; 0 when none failed.
    int last_error() const { return last_error_; }

  private:
    // One receive into the kept data; false at the end of the stream, a failure or a time-out.
    bool receive_some();

    UniqueFd fd_;
    bool connected_ = false;
    bool peer_closed_ = false;
    int last_error_ = 0;
    std::string received_;
};

}  // namespace maelstrand::test
