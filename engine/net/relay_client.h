// RelayClient: the engine's only way to reach the relay service.
//
// The relay keeps, per session id, a numbered list of JSON messages and a store of encrypted
// file chunks. Every failure becomes a RelayError whose text is shown to the user.
//
// Threading: one client is used at once by a session's poll thread and its transfer workers.
// Each calling thread has its own persistent HTTP/1.1 connection, so concurrent requests never
// share a connection and the client takes no lock around a request. A thread's requests all go
// on its one connection, the held ones (which interrupt_waits() can end from any thread) and
// those between them alike, so a session's poll thread keeps one connection to the relay, not
// one per kind of request. Connections are released when their thread ends, when the thread
// says it is done with the client (release_this_thread), or when the client is destroyed.
//
// Waiting: a relay whose /health reply carries "wait" (the longest hold it allows, in seconds)
// can hold a message poll until a message arrives and a chunk download until the chunk is
// stored. health() records what the relay announced; wait_seconds() gives it, 0 for a relay
// that cannot wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/json_util.h"

namespace maelstrand {

// A relay failure. `status()` is the HTTP status of an error reply (400 and above), 0 when the
// failure was not an HTTP error reply; callers test the status, never the text.
class RelayError : public std::runtime_error {
  public:
    explicit RelayError(const std::string& message, int status = 0)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// Whether a failure may pass by itself: the relay could not be reached, dropped the connection,
// failed inside (5xx) or asked for a pause (429). Any other error reply says the request itself
// is refused, and sending it again changes nothing.
inline bool is_transient(const RelayError& error) {
    return error.status() == 0 || error.status() == 429 || error.status() >= 500;
}

inline constexpr std::string_view USER_AGENT = "MaelstrandTransfer/0.1";
inline constexpr std::string_view RETAIN_CHUNK_HEADER = "X-Maelstrand-Retain-Chunk";
inline constexpr std::string_view RELAY_KEY_HEADER = "X-Maelstrand-Relay-Key";
inline constexpr std::string_view RELAY_TOKEN_HEADER = "X-Maelstrand-Relay-Token";
inline constexpr std::string_view WAIT_HEADER = "X-Maelstrand-Wait";
constexpr double DEFAULT_TIMEOUT_SECONDS = 20.0;
constexpr double TRANSFER_TIMEOUT_SECONDS = 1800.0;

// Whether a failure of a request that asked the relay to wait says nothing about what it asked
// for: the wait itself failed (its connection, a relay that may not hold it for this session,
// one that did not understand it), so the same request without waiting is the way on. Any
// other error reply is the relay's answer, as it would be without waiting.
inline bool wait_failed(const RelayError& error) {
    return error.status() == 0 || error.status() == 400 || error.status() == 429;
}

class RelayClient {
  public:
    // Fails with RelayError "Invalid relay URL: {base_url}" unless the address is http or https
    // and names a host. `ca_file` names a PEM bundle of CA certificates to trust for an https
    // relay, for a self-hosted relay whose certificate no public CA signed; empty trusts the
    // system's store alone. The peer and its host name are verified either way.
    explicit RelayClient(const std::string& base_url, double timeout = DEFAULT_TIMEOUT_SECONDS,
                         const std::string& access_key = "", const std::string& relay_token = "",
                         const std::string& ca_file = "");
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    json health();
    // A message post reaches the relay at most once: it goes on a connection of its own, since
    // the HTTP layer would send it again by itself when a reused connection dies before the
    // reply. With `may_repeat` (for posts whose receivers drop a second copy) it uses the kept-
    // alive connection and may then arrive twice.
    json post_message(std::string_view session_id, const json& message, bool may_repeat = false);
    // The stored messages with seq > after, minus those whose sender is `exclude`; a JSON array.
    // With `wait_seconds` above 0 the relay holds the poll until there is a message to give or
    // the wait is over (see wait_seconds()).
    json get_messages(std::string_view session_id, std::int64_t after = 0,
                      std::optional<std::string> exclude = std::nullopt, double wait_seconds = 0);
    void upload_chunk(std::string_view session_id, std::string_view file_id, std::int64_t index,
                      const Bytes& data);
    // With `wait_seconds` above 0 the relay holds the download until the chunk is stored or the
    // wait is over (404).
    Bytes download_chunk(std::string_view session_id, std::string_view file_id, std::int64_t index,
                         bool retain_until_ack = false, double wait_seconds = 0);
    // Whether the relay held the chunk (a relay that does not say counts as holding it).
    bool delete_chunk(std::string_view session_id, std::string_view file_id, std::int64_t index);

    const std::string& base_url() const { return base_url_; }
    double timeout() const { return timeout_; }
    const std::string& access_key() const { return access_key_; }
    const std::string& relay_token() const { return relay_token_; }
    const std::string& ca_file() const { return ca_file_; }
    // The longest hold the relay announced in its last health reply, at most what the HTTP
    // transport can end at once on interrupt_waits(); 0 before it or when the relay announced
    // none.
    double wait_seconds() const;
    // Ends every waiting request of this client at once, now and from now on (they fail as a
    // connection failure would). For the owner's stop.
    void interrupt_waits();
    // Closes the calling thread's connection, for a thread that is done with this client but
    // goes on living (one that only started a session, say); it would otherwise stay open
    // until the thread or the client ends. A later request of the thread opens a new one.
    void release_this_thread();

  private:
    struct Impl;
    std::string base_url_;
    double timeout_;
    std::string access_key_;
    std::string relay_token_;
    std::string ca_file_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace maelstrand
