// The direct LAN path of a file transfer: the sender listens, the receiver connects, proves with
// an HMAC keyed by the transfer's file key that it is the paired peer, and then receives the
// file's encrypted chunks as length-prefixed frames over that one TCP connection.
//
// The sender is always the TCP server and the receiver always the TCP client. One connection
// carries exactly one transfer:
//   1. receiver -> sender: the request line (canonical JSON + line feed, at most 8192 bytes);
//   2. sender -> receiver: the acceptance line, or the connection is closed without a word;
//   3. sender -> receiver: one frame per chunk (8-byte big-endian length, then the chunk exactly
//      as encrypt_chunk returns it), then the sender closes. Nothing else is ever sent.
// There is no acknowledgement on the connection: the whole-file SHA-256 that the workers check
// afterwards is the end-to-end test, and the relay stays the fallback on both sides.
//
// Nothing here knows the session: the session's pieces (its cancellation test, event sink,
// direct-failure set, ids and keys) come in as parameters and callbacks, so every step runs
// against real sockets in tests without a relay.
//
// The sockets are Asio's, each driven by an I/O context of its own on the thread that waits on
// it; only making and taking sockets goes through the platform layer (core/platform.h).
//
// Threading: a Socket, a DirectListener and a stream belong to the one worker thread that made
// them (the send worker owns the listener and the accepted connection, the download worker its
// connection and the partial file). The worker thread does the stream's network side itself;
// its file work, hashing and encryption run on short-lived helper threads, one stage each over
// three chunk buffers, which it waits for before it returns, however it returns; they touch only
// that transfer's buffers, file and hash. The callbacks are called on the worker's thread,
// except that the receiver's progress events come from the helper that writes the partial file
// (an event sink must take events from any thread). Every blocking socket
// operation is bounded by a time-out; the sender's wait for a connection tests for cancellation
// once per accept cycle, and a connection of a transfer tests it every
// DIRECT_INTERRUPT_SLICE_SECONDS while it waits, so that a cancel or the session's stop never waits
// out a stalled peer.
//
// How the session uses it: DirectPath (session_direct) builds a DirectTransfer (session id,
// both client ids, the file and its key) and DirectHooks (the transfer's cancellation test, the
// session's events, whether the receiver has given up the direct path, the time-outs) and calls
// the function of the same name here; the receiver's file_direct_failed record goes through the
// session's ordered secure sender, and which receivers gave up lives in TransferSignals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto_backend.h"
#include "core/json_util.h"
#include "core/platform.h"
#include "session/transfer_records.h"

namespace maelstrand::direct {

// ---- Constants of the direct path ----
inline constexpr const char* DIRECT_PROTOCOL = "maelstrand-direct-file-v1";
constexpr double DIRECT_ACCEPT_POLL_SECONDS = 0.5;
constexpr double DIRECT_CONNECT_TIMEOUT_SECONDS = 2.5;
constexpr double DIRECT_IDLE_TIMEOUT_SECONDS = 30.0;
constexpr std::size_t DIRECT_MAX_HANDSHAKE_BYTES = 8192;
constexpr std::size_t DIRECT_MAX_ENDPOINTS = 8;
constexpr std::size_t DIRECT_TOKEN_BYTES = 24;
constexpr int DIRECT_LISTEN_BACKLOG = 1;
constexpr std::size_t DIRECT_FRAME_HEADER_BYTES = 8;
// A frame may exceed the offer's chunk size by this much (nonce, tag and room to spare).
constexpr std::int64_t DIRECT_FRAME_SLACK_BYTES = 4096;
// A frame is read in steps of at most this many bytes, its buffer grown as they arrive.
constexpr std::size_t DIRECT_RECEIVE_STEP_BYTES = 1048576;
constexpr std::size_t DIRECT_RECV_PIECE_BYTES = 1048576;
// How often a connection's waits look at its transfer's cancellation test.
constexpr double DIRECT_INTERRUPT_SLICE_SECONDS = 0.25;
// A failure report names at most this many endpoint failures.
constexpr std::size_t DIRECT_REPORTED_FAILURES = 3;
inline constexpr const char* DIRECT_LOOPBACK_HOST = "127.0.0.1";
// The address whose route names the computer's LAN address; nothing is ever sent to it.
inline constexpr const char* DIRECT_ROUTE_PROBE_HOST = "198.51.100.1";
constexpr int DIRECT_ROUTE_PROBE_PORT = 9;
inline constexpr const char* DIRECT_NOTIFY_LABEL = "notify peer direct transfer failed";

// The waits of the direct path. The defaults are the protocol's; only tests lower them, so that
// no test has to sit through a 30 s idle time-out or the 45 s accept window.
struct DirectTimeouts {
    double accept_seconds = DIRECT_ACCEPT_TIMEOUT_SECONDS;  // sender: wait for a good connection
    // Sender: one accept cycle, the listening socket's time-out; it is fixed when the listener
    // is made, so this value goes to _create_direct_listener.
    double accept_poll_seconds = DIRECT_ACCEPT_POLL_SECONDS;
    double connect_seconds = DIRECT_CONNECT_TIMEOUT_SECONDS;  // receiver: per endpoint
    double idle_seconds = DIRECT_IDLE_TIMEOUT_SECONDS;        // every send and receive, both sides
};

// A refusal or failure of the direct path; the message is the text the peer's failure report
// or the fallback log line carries.
class DirectError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A socket operation or the accept window ran out of time.
class DirectTimeout : public DirectError {
  public:
    using DirectError::DirectError;
};

// ---- Sockets ----

struct SocketState;

// An owned TCP connection (Asio underneath), closed when the owner goes away; move-only. Every
// blocking operation on it waits at most timeout() seconds, the idle time-out of a connection.
// System failures are std::system_error, time-outs DirectTimeout.
class Socket {
  public:
    // Called while an operation waits; it ends the wait by throwing (a transfer's cancellation
    // test throws TransferCancelled).
    using Interrupt = std::function<void()>;

    Socket();
    // Takes ownership of a connected stream socket of the system.
    Socket(platform::NativeSocket handle, double timeout_seconds);
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool is_open() const;
    double timeout() const { return timeout_; }
    void set_timeout(double seconds) { timeout_ = seconds; }
    // From now on every wait on this socket calls `check` before it starts and then every
    // DIRECT_INTERRUPT_SLICE_SECONDS.
    void set_interrupt(Interrupt check) { interrupt_ = std::move(check); }

    // Sends every byte within one time-out: a frame must leave within the idle time-out as a
    // whole, not per piece. A peer that went away is a failed send, never a signal.
    void send_all(const std::uint8_t* data, std::size_t size);
    // One receive of at most `size` bytes within one time-out; 0 at the end of the stream.
    std::size_t receive_some(std::uint8_t* data, std::size_t size);
    // Ends the sending direction; the peer reads the end of the stream after what was sent.
    void shutdown_send() noexcept;
    // Closes with a reset, as a crashed peer or a broken network would.
    void reset() noexcept;
    // Idempotent; errors of the system's close are ignored.
    void close() noexcept;

  private:
    friend struct SocketAccess;
    std::unique_ptr<SocketState> state_;
    double timeout_ = DIRECT_IDLE_TIMEOUT_SECONDS;
    Interrupt interrupt_;
};

// An owned listening TCP socket; move-only. accept_direct waits at most timeout() seconds, one
// accept cycle.
class ListeningSocket {
  public:
    ListeningSocket();
    ~ListeningSocket();
    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    bool is_open() const;
    double timeout() const { return timeout_; }
    // Idempotent; errors of the system's close are ignored.
    void close() noexcept;

  private:
    friend struct SocketAccess;
    std::unique_ptr<SocketState> state_;
    double timeout_ = DIRECT_ACCEPT_POLL_SECONDS;
};

struct DirectEndpoint {
    std::string host;  // dotted IPv4 text
    int port = 0;
    bool operator==(const DirectEndpoint&) const = default;
};

// Connects with `connect_seconds` as the limit; the connection then uses `idle_seconds` and
// `interrupt` (which the wait for the connection already calls).
Socket connect_direct(const DirectEndpoint& endpoint, double connect_seconds, double idle_seconds,
                      Socket::Interrupt interrupt = {});
// Waits one accept cycle (the listening socket's time-out) for a connection; nothing when none
// came. The new connection uses `idle_seconds`.
std::optional<Socket> accept_direct(ListeningSocket& listening, double idle_seconds);

// ---- Local addresses ----

// The local host list's raw candidates: the address of the default route, then the addresses of
// the computer's host name. Each source that fails is skipped.
using HostCandidates = std::function<std::vector<std::string>()>;
std::vector<std::string> system_host_candidates();

// Whether `host` is canonical dotted IPv4 (no leading zeros) that another computer on the same
// network, or this one, can reach: not 0.0.0.0, not multicast, and inside a block that is not
// globally reachable (private, loopback, link-local and the other reserved blocks; the shared
// address space 100.64.0.0/10 does not count).
bool is_direct_address(const std::string& host);

// The candidates that pass is_direct_address, each once, then "127.0.0.1"; non-loopback
// addresses first, then loopback ones, each group in plain character order of the text.
std::vector<std::string> _local_direct_hosts(const HostCandidates& gather = system_host_candidates);

// The hosts a listener offers: the first DIRECT_MAX_ENDPOINTS. "127.0.0.1" is always kept, so
// that two clients on one computer can reach each other however many LAN addresses it has: when
// it would fall off the end, it takes the last place.
std::vector<std::string> offered_direct_hosts(const std::vector<std::string>& hosts);

// ---- The sender's listener ----

// A listening socket on all interfaces, the one-time token of its transfer and the endpoints the
// offer names. Owned by one send worker.
struct DirectListener {
    ListeningSocket socket;  // closed when the listener is; empty once closed
    std::string token;       // base64url of DIRECT_TOKEN_BYTES random bytes
    std::vector<DirectEndpoint> endpoints;
};

using DirectLog = std::function<void(const std::string& text)>;

// Nothing when `hosts` is empty. A failure to set up the socket (address reuse, bind, listen)
// closes it, logs "Direct transfer listener could not start: {exc}" and gives nothing; a failure
// to create the socket at all is thrown.
std::optional<DirectListener> _create_direct_listener(
    const std::vector<std::string>& hosts, const DirectLog& log,
    double accept_poll_seconds = DIRECT_ACCEPT_POLL_SECONDS);
// Nothing for null; closing twice is harmless.
void _close_direct_listener(DirectListener* listener);

// The offer's direct_transfer object for this listener; `now` is wall-clock Unix seconds.
json direct_transfer_block(const DirectListener& listener, const std::string& sender_id, double now,
                           double accept_seconds = DIRECT_ACCEPT_TIMEOUT_SECONDS);

// ---- Offers ----

// Whether the offer's direct_transfer is an object naming this protocol.
bool _offer_has_direct_transfer(const json& offer);
// The usable endpoints of a direct_transfer object, in the offer's order: canonical IPv4 hosts
// that pass is_direct_address, ports 1..65535, no repeated pair, at most DIRECT_MAX_ENDPOINTS.
std::vector<DirectEndpoint> _direct_endpoints_from_offer(const json& direct_transfer);

// What the receiver takes from an offer before it connects anywhere.
struct DirectOffer {
    std::string token;
    std::string sender_id;
    std::vector<DirectEndpoint> endpoints;
};
// Fails with "No direct transfer details were provided." when there is no direct object and
// with "No usable direct transfer endpoints were provided." unless the token is set, the sender
// named is the accepted peer (an offer that names none means the peer) and an endpoint is left.
DirectOffer read_direct_offer(const json& offer, const std::string& accepted_peer_id);

// ---- Handshake and frames ----

// The request's authentication value: unpadded base64url of HMAC-SHA256 under the file key over
// the canonical JSON of the six members that bind it to this transfer and this pair of clients.
std::string _direct_auth(const Bytes& file_key, const std::string& session_id,
                         const std::string& file_id, const std::string& token,
                         const std::string& sender_id, const std::string& receiver_id);

// The canonical JSON of `object` and a line feed; refuses more than DIRECT_MAX_HANDSHAKE_BYTES.
void _send_json_line(Socket& connection, const json& object);
// Reads one line, one byte per receive call so that the frames behind it stay in the socket.
// The whole line must arrive within one time-out of the connection: a real peer writes its line
// at once, and a host that trickles bytes must not hold the other side any longer than that.
// Any JSON object is accepted.
json _recv_json_line(Socket& connection, std::size_t limit = DIRECT_MAX_HANDSHAKE_BYTES);
void _send_frame(Socket& connection, const Bytes& payload);
// Refuses a length of 0 or above `limit` with "Direct file chunk had an invalid size.".
Bytes _recv_frame(Socket& connection, std::int64_t limit);
// Fails with "Direct connection closed during file transfer." when the stream ends early.
Bytes _recv_exact(Socket& connection, std::size_t size);

// ---- Transfers ----

// One transfer as either side names it.
struct DirectTransfer {
    std::string session_id;
    std::string file_id;
    std::string filename;
    std::int64_t size = 0;
    std::int64_t chunk_size = 0;
    std::int64_t total_chunks = 1;
    Bytes file_key;
    std::string own_client_id;
    std::string peer_id;  // the accepted peer; empty when there is none
};

// What a direct attempt needs from its session; called on the worker's thread.
struct DirectHooks {
    // Throws TransferCancelled when the transfer is cancelled or the session stops.
    std::function<void()> raise_if_cancelled;
    std::function<void(const std::string& type, const json& payload)> emit;
    // Sender only: whether the receiver has reported that it gave up the direct path.
    std::function<bool()> peer_gave_up;
    DirectTimeouts timeouts;
};

// The sender's check of a request line: protocol, session, file, token, both client ids and
// the HMAC must all be what this transfer expects, each a text; a refusal fails with "direct
// handshake authentication failed".
void _verify_direct_handshake(Socket& connection, const DirectTransfer& transfer,
                              const std::string& token);

// Waits for the first authenticated connection on the listener (testing for cancellation and for
// the peer's failure report once per accept cycle), closes the listener, since one connection
// carries the transfer and no other may be served, and then streams the file over it. Returns
// the lowercase hex SHA-256 of what it sent. Bad connections are logged and dropped; the wait
// ends with DirectTimeout "Peer did not connect directly before timeout.".
std::string _send_file_direct(const std::filesystem::path& path, const DirectTransfer& transfer,
                              DirectListener& listener, const DirectHooks& hooks);

// Tries the offer's endpoints in order until one delivers the whole stream into the partial
// file; returns the lowercase hex SHA-256 of what it wrote. TransferCancelled passes straight
// through; after the last endpoint it fails with "Could not connect directly to peer: {detail}".
std::string _download_direct_offer(const json& offer, const std::filesystem::path& partial_path,
                                   const DirectTransfer& transfer, const DirectHooks& hooks);
// Receives every frame of an accepted connection into the partial file, which it creates or
// empties first.
std::string _receive_direct_stream(Socket& connection, const std::filesystem::path& partial_path,
                                   const DirectTransfer& transfer, const DirectHooks& hooks);

}  // namespace maelstrand::direct
