// The constants of a session and the options its owner may set.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "session/direct_transfer.h"
#include "session/transfer_records.h"

namespace maelstrand {

constexpr double HELLO_REPOST_SECONDS = 5.0;
constexpr double PEER_CAPABILITY_WAIT_SECONDS = 2.0;
constexpr double POLL_PAUSE_SECONDS = 0.8;
constexpr double POLL_FAILURE_PAUSE_SECONDS = 2.0;
// The longest a poll asks a relay that can wait to hold it; the relay may allow less.
constexpr double POLL_HOLD_SECONDS = 25.0;
// How many nonces of accepted secure envelopes a session remembers, to drop a second copy of an
// envelope that the relay stored twice.
constexpr std::size_t RECENT_NONCES = 4096;

inline constexpr const char* FINAL_HASH_CAPABILITY = "file_final_hash";
// A client that announces it keeps posting its hello every hello period after the pairing too,
// so that its peer can tell when it is gone and when it is back.
inline constexpr const char* PRESENCE_CAPABILITY = "presence_v1";
// How many hello periods without a sign of the accepted peer make it gone: one late poll or one
// slow post is no absence.
constexpr int PRESENCE_SILENT_PERIODS = 3;
// The member of a hello posted after the pairing that names the peer it is paired with, so that
// a newcomer on the code does not take it for an invitation. Outside the hello's MAC: whoever can
// change a hello on its way can as well drop it.
inline constexpr const char* HELLO_PAIRED_WITH = "paired_with";
inline constexpr const char* DIRECT_TRANSFER_CAPABILITY = "direct_tcp_file_stream_v1";
inline const std::set<std::string> STREAMING_CAPABILITIES = {"file_decline", "file_chunk_ack",
                                                             "streaming_files"};
// Everything this client can do: the streaming set, the final hash, the direct path and
// presence.
inline const std::set<std::string> INTRO_CAPABILITIES = {
    "direct_tcp_file_stream_v1", "file_chunk_ack", "file_decline",
    "file_final_hash",           "presence_v1",    "streaming_files"};

struct SessionOptions {
    // What the intro announces. Fewer names make this client behave, towards its peer, like an
    // older one (interoperability tests and compatibility switches).
    std::set<std::string> capabilities = INTRO_CAPABILITIES;
    // The relay window of every streaming send. Only tests lower it, to reach the byte limit
    // without files of gigabytes.
    std::int64_t relay_window_chunks = STREAMING_RELAY_WINDOW_CHUNKS;
    std::int64_t relay_window_bytes = STREAMING_RELAY_WINDOW_BYTES;
    // The waits of the direct path, both sides. Only tests lower them.
    direct::DirectTimeouts direct_timeouts;
    // PEM bundle of CA certificates to trust for an https relay (see RelayClient); empty
    // trusts the system's store alone.
    std::string ca_file;
    // How often the hello is posted: while unpaired, and after the pairing too when the
    // capabilities include presence; the peer counts as gone after PRESENCE_SILENT_PERIODS of
    // them without a sign. Only tests shorten it.
    double hello_period_seconds = HELLO_REPOST_SECONDS;
};

}  // namespace maelstrand
