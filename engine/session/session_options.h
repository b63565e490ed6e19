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

// A message post that fails transiently is sent again, the identical envelope, up to this many
// times in all, pausing POST_RETRY_BASE_DELAY_SECONDS times the number of failures so far
// (about 5 s in all: a relay restart or a dropped connection passes unnoticed).
constexpr int POST_ATTEMPTS = 6;
constexpr double POST_RETRY_BASE_DELAY_SECONDS = 0.35;

// After the peer re-keys, envelopes sealed under the keys before (queued on either side
// before the new hello was seen) still open for this long.
constexpr double REKEY_GRACE_SECONDS = 60.0;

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
// The receiver reports the end of every accepted transfer ("file_receipt"), and the sender
// reports a transfer done only on that word.
inline constexpr const char* RECEIPT_CAPABILITY = "file_receipt_v1";
// Either side's cancel reaches the other ("file_cancel").
inline constexpr const char* CANCEL_CAPABILITY = "file_cancel_v1";
// The receiver tells the sender where a kept partial file lets it start ("file_resume"), and
// the sender answers where it goes on from ("file_resume_answer").
inline constexpr const char* RESUME_CAPABILITY = "file_resume_v1";
inline const std::set<std::string> STREAMING_CAPABILITIES = {"file_decline", "file_chunk_ack",
                                                             "streaming_files"};
// Everything this client can do: the streaming set, the final hash, the direct path, presence,
// receipts, cancels and resumes.
inline const std::set<std::string> INTRO_CAPABILITIES = {"direct_tcp_file_stream_v1",
                                                         "file_cancel_v1",
                                                         "file_chunk_ack",
                                                         "file_decline",
                                                         "file_final_hash",
                                                         "file_receipt_v1",
                                                         "file_resume_v1",
                                                         "presence_v1",
                                                         "streaming_files"};

// How long a transfer outlasts a relay that cannot be reached before it ends (resumable), and
// its pause between tries meanwhile.
constexpr double RELAY_OUTAGE_SECONDS = 120.0;
constexpr double RELAY_OUTAGE_PAUSE_SECONDS = 2.0;

struct SessionOptions {
    // What the intro announces. Fewer names make this client behave, towards its peer, like an
    // older one (interoperability tests and compatibility switches).
    std::set<std::string> capabilities = INTRO_CAPABILITIES;
    // The relay window of every streaming send. Only tests lower it, to reach the byte limit
    // without files of gigabytes.
    std::int64_t relay_window_chunks = STREAMING_RELAY_WINDOW_CHUNKS;
    std::int64_t relay_window_bytes = STREAMING_RELAY_WINDOW_BYTES;
    double relay_outage_seconds = RELAY_OUTAGE_SECONDS;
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
